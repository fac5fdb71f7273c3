import { afterEach, describe, expect, it, vi } from "vitest";
import { invokeCommand, isDesktopHost, listenEvent } from "./hostBridge";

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
    await expect(invokeCommand("test_invoke", { a: 1, b: undefined })).resolves.toBe("Invoke is working!");
    expect(invoke).toHaveBeenCalledWith("test_invoke", { a: 1 });
  });

  it("rejects with the plain error text", async () => {
    window.__KESTRUN_HOST__ = {
      invoke: vi.fn().mockRejectedValue("Command nope not found"),
      listen: vi.fn(),
    };
    await expect(invokeCommand("nope")).rejects.toBe("Command nope not found");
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
