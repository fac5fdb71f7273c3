import { describe, expect, it } from "vitest";
import { lazyForwarding } from "./lazyForwarding";

// A chunk whose fetches are settled by hand.
function world() {
  const fetches: Array<{ resolve: (f: string) => void; reject: (e: Error) => void }> = [];
  const arrived: string[] = [];
  const warnings: unknown[] = [];
  const lazy = lazyForwarding<string>({
    load: () => new Promise((resolve, reject) => fetches.push({ resolve, reject })),
    arrived: (f) => void arrived.push(f),
    log: { debug: () => {}, info: () => {}, warn: (m, d) => void warnings.push([m, d]), error: () => {} },
  });
  return { lazy, fetches, arrived, warnings };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("lazyForwarding", () => {
  it("fetches once while a fetch runs, hands the forward over once, and answers the waiting", async () => {
    const w = world();
    const waiting = w.lazy.ready();
    w.lazy.fetch();
    w.lazy.fetch();
    expect(w.fetches).toHaveLength(1);
    expect(w.lazy.current()).toBeNull();
    w.fetches[0].resolve("forward");
    await expect(waiting).resolves.toBe("forward");
    w.lazy.fetch();
    expect(w.fetches).toHaveLength(1);
    expect(w.arrived).toEqual(["forward"]);
    expect(w.lazy.current()).toBe("forward");
  });

  it("logs a failed fetch and fetches again at the next call", async () => {
    const w = world();
    w.lazy.fetch();
    w.fetches[0].reject(new Error("chunk gone"));
    await settle();
    expect(w.warnings).toEqual([["The gateway forward could not be fetched; trying again later", { error: "chunk gone" }]]);
    expect(w.lazy.current()).toBeNull();
    w.lazy.fetch();
    expect(w.fetches).toHaveLength(2);
    w.fetches[1].resolve("forward");
    await expect(w.lazy.ready()).resolves.toBe("forward");
  });

  it("does not use a forward that arrives after the bridge stopped, nor fetch after", async () => {
    const w = world();
    w.lazy.fetch();
    w.lazy.stop();
    w.fetches[0].resolve("late");
    await settle();
    expect(w.arrived).toEqual([]);
    expect(w.lazy.current()).toBeNull();
    w.lazy.fetch();
    expect(w.fetches).toHaveLength(1);
  });
});
