import { afterEach, describe, expect, it, vi } from "vitest";
import { desktopOnly, invokeCommand, isDesktopHost, listenEvent } from "./hostBridge";

afterEach(() => {
  delete window.__KESTRUN_HOST__;
});

describe("hostBridge", () => {
  it("sends nothing and answers undefined outside the host", async () => {
    expect(isDesktopHost()).toBe(false);
    await expect(invokeCommand("test_invoke")).resolves.toBeUndefined();
    const unlisten = await listenEvent("backend-log", () => {});
    expect(typeof unlisten).toBe("function");
  });

  it("drops undefined members and passes the answer through", async () => {
    const invoke = vi.fn().mockResolvedValue("Invoke is working!");
    window.__KESTRUN_HOST__ = { invoke, listen: vi.fn() };
    expect(isDesktopHost()).toBe(true);
    await expect(invokeCommand("test_invoke")).resolves.toBe("Invoke is working!");
    await invokeCommand("start_gateway", { foreground: false, kestrunToken: undefined });
    expect(invoke.mock.calls).toEqual([
      ["test_invoke", {}],
      ["start_gateway", { foreground: false }],
    ]);
  });

  const failures: Array<[string, unknown, string]> = [
    ["a plain text", "Command list_channels not found", "Command list_channels not found"],
    ["an error's message", new Error("socket closed"), "socket closed"],
  ];
  it.each(failures)("rejects with %s", async (_name, failure, text) => {
    window.__KESTRUN_HOST__ = { invoke: vi.fn().mockRejectedValue(failure), listen: vi.fn() };
    await expect(invokeCommand("list_channels")).rejects.toBe(text);
  });

  it("hands the payload to the listener", async () => {
    let registered: ((e: { event: string; payload: unknown }) => void) | undefined;
    window.__KESTRUN_HOST__ = {
      invoke: vi.fn(),
      listen: vi.fn(async (_event, handler) => {
        registered = handler;
        return () => {};
      }),
    };
    const seen: unknown[] = [];
    await listenEvent("backend-log", (e) => seen.push(e.payload));
    registered?.({ event: "backend-log", payload: { level: "info" } });
    expect(seen).toEqual([{ level: "info" }]);
  });
});

describe("desktopOnly", () => {
  const inside = vi.fn(async (a: number, b = 2) => a + b);

  it("runs the function with the caller's arguments inside the host", async () => {
    window.__KESTRUN_HOST__ = { invoke: vi.fn(), listen: vi.fn() };
    const add = desktopOnly(-1, inside);
    await expect(add(1)).resolves.toBe(3);
    await expect(add(1, 5)).resolves.toBe(6);
  });

  it("answers the fallback outside the host without running the function", async () => {
    await expect(desktopOnly(-1, inside)(1)).resolves.toBe(-1);
    const fresh = desktopOnly(() => ({ made: true }), async () => ({ made: false }));
    const [a, b] = await Promise.all([fresh(), fresh()]);
    expect(a).toEqual({ made: true });
    expect(a).not.toBe(b);
    expect(inside).not.toHaveBeenCalled();
  });

  it("turns a throwing fallback into a rejection", async () => {
    const refused = desktopOnly((): never => {
      throw "needs the desktop application";
    }, inside);
    const answer = refused(1);
    await expect(answer).rejects.toBe("needs the desktop application");
  });
});
