import { describe, expect, it } from "vitest";
import { BridgeMemory, MEMORY_MAX_AGE_MS, volatileMemoryStore } from "./bridgeMemory";

const DAY = 24 * 3600 * 1000;
// Writes are gathered and made once the current run of work ends.
const written = () => Promise.resolve();

describe("the bridge's memory", () => {
  it("keeps processed ids and nonces across a reload", async () => {
    const store = volatileMemoryStore();
    const first = new BridgeMemory(store, () => 1000);
    first.processed.add("m1");
    expect(first.rememberNonce("n1", "m1")).toBeNull();
    await written();
    const reloaded = new BridgeMemory(store, () => 2000);
    expect(reloaded.processed.has("m1")).toBe(true);
    // A nonce used once never opens again, whatever the id.
    expect([reloaded.rememberNonce("n1", "m1"), reloaded.rememberNonce("n1", "m2"), reloaded.admitNonce("n1", "m1")]).toEqual(["m1", "m1", "m1"]);
    reloaded.processed.delete("m1");
    await written();
    expect(new BridgeMemory(store, () => 3000).processed.has("m1")).toBe(false);
  });

  it("past 5000 entries the oldest go until 4000 remain, for ids and nonces alike", async () => {
    let now = 0;
    const store = volatileMemoryStore();
    const memory = new BridgeMemory(store, () => now);
    for (let i = 0; i <= 5000; i++) {
      now = i;
      memory.processed.add(`m${i}`);
      memory.rememberNonce(`n${i}`, `m${i}`);
    }
    await written();
    const reloaded = new BridgeMemory(store, () => now);
    expect([reloaded.processed.has("m1000"), reloaded.processed.has("m1001"), reloaded.processed.has("m5000")]).toEqual([false, true, true]);
    expect([reloaded.rememberNonce("n1000", "x"), reloaded.rememberNonce("n1001", "x")]).toEqual([null, "m1001"]);
  });

  it("forgets what is older than 30 days", async () => {
    let now = 10 * DAY;
    const store = volatileMemoryStore();
    const memory = new BridgeMemory(store, () => now);
    memory.processed.add("old");
    memory.rememberNonce("n-old", "old");
    now += MEMORY_MAX_AGE_MS + 1;
    expect(memory.rememberNonce("n-old", "new")).toBeNull();
    memory.processed.add("new");
    await written();
    const reloaded = new BridgeMemory(store, () => now);
    expect([reloaded.processed.has("old"), reloaded.processed.has("new")]).toEqual([false, true]);
  });

  it("reads what is stored today: its ids stay processed, and its nonces never open again, under their own ids either", () => {
    const stored = JSON.stringify({ processed: [["m1", 500], ["m2", 600]], nonces: [["n1", "m1", 500], ["f1", "m2", 600]] });
    const memory = new BridgeMemory({ load: () => stored, save: () => {} }, () => 1000);
    expect([memory.processed.has("m1"), memory.processed.has("m2")]).toEqual([true, true]);
    expect([memory.admitNonce("n1", "m1"), memory.rememberNonce("f1", "m2"), memory.rememberNonce("n1", "x")]).toEqual(["m1", "m2", "m1"]);
  });

  it("keeps a message's nonce from its dispatch on; before that only with the page", async () => {
    const store = volatileMemoryStore();
    const memory = new BridgeMemory(store, () => 1000);
    expect([memory.admitNonce("held", "a"), memory.admitNonce("used", "b")]).toEqual([null, null]);
    // Held: a file or a second message with that nonce is a replay already.
    expect([memory.rememberNonce("held", "c"), memory.admitNonce("held", "d")]).toEqual(["a", "a"]);
    memory.processed.add("b", "used");
    await written();
    expect(JSON.parse(store.load()!)).toEqual({ processed: [["b", 1000]], nonces: [["used", "b", 1000]] });
    const reloaded = new BridgeMemory(store, () => 2000);
    expect([reloaded.admitNonce("held", "a"), reloaded.admitNonce("used", "b")]).toEqual([null, "b"]);
  });

  it.each([
    ["not JSON", "{", 1],
    ["members of the wrong shape", '{"processed":[[1,2],"x"],"nonces":{"a":1}}', 0],
  ])("starts afresh from %s", (_name, text, warned) => {
    const warnings: string[] = [];
    const log = { debug: () => {}, info: () => {}, warn: (m: string) => void warnings.push(m), error: () => {} };
    const memory = new BridgeMemory({ load: () => text, save: () => {} }, () => 0, log);
    expect(memory.processed.has("x")).toBe(false);
    memory.processed.add("x");
    expect([memory.processed.has("x"), warnings.length]).toEqual([true, warned]);
  });
});
