import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { PROBE_LIMIT_MS, START_SETTLE_MS } from "./useWebLogin";
import { flush, mountLogin, quietConsole, type FakeSocket } from "./webLoginTestKit";

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
});
afterEach(() => vi.useRealTimers());

describe("the gateway probe", () => {
  type Happen = (ws: FakeSocket) => void;
  const cases: Array<[string, Happen, string, string]> = [
    ["opens", (ws) => ws.fire("open"), "yes", "Gateway 连接成功!"],
    ["fails", (ws) => ws.fire("error"), "no", "Gateway 连接失败: error"],
    ["stays silent for 3 s", () => void vi.advanceTimersByTime(PROBE_LIMIT_MS), "no", "Gateway 连接超时"],
  ];
  it.each(cases)("marks the gateway when the socket %s", async (_name, happen, reachable, line) => {
    const { hook, sockets } = mountLogin();
    act(() => hook.result.current.probe());
    expect(hook.result.current.reachable).toBe("unknown");
    expect(hook.result.current.debug[0]).toMatch(/检查 Gateway: ws:\/\/127\.0\.0\.1:18789$/);
    await act(async () => happen(sockets.last));
    expect(hook.result.current.reachable).toBe(reachable);
    expect(hook.result.current.debug.at(-1)).toMatch(new RegExp(`${line}$`));
    expect(sockets.last.closed).toBe(true);
  });

  it("answers once: a late error after the open changes nothing", async () => {
    const { hook, sockets } = mountLogin();
    act(() => hook.result.current.probe());
    sockets.last.fire("open");
    sockets.last.fire("error");
    await flush(PROBE_LIMIT_MS);
    expect(hook.result.current.reachable).toBe("yes");
    expect(hook.result.current.debug).toHaveLength(2);
  });

  it("closes the probe socket on unmount", () => {
    const { hook, sockets } = mountLogin();
    act(() => hook.result.current.probe());
    hook.unmount();
    expect(sockets.last.closed).toBe(true);
  });
});

describe("Start Gateway", () => {
  it("starts, waits 3 s, then checks again", async () => {
    const { hook, sockets, startGateway } = mountLogin();
    act(() => void hook.result.current.startGateway());
    expect(hook.result.current.starting).toBe(true);
    await flush(START_SETTLE_MS - 1);
    expect(startGateway).toHaveBeenCalledTimes(1);
    expect(sockets.all).toHaveLength(0);
    await flush(1);
    expect(sockets.all).toHaveLength(1);
    expect(hook.result.current.starting).toBe(false);
  });

  it("shows a failed start as the error text", async () => {
    const { hook, sockets } = mountLogin({}, "", vi.fn(() => Promise.reject("Gateway not installed")));
    await act(async () => void (await hook.result.current.startGateway()));
    expect(hook.result.current).toMatchObject({ error: "Gateway not installed", starting: false });
    expect(sockets.all).toHaveLength(0);
  });

  it("checks nothing once the dialog went during the wait", async () => {
    const { hook, sockets } = mountLogin();
    act(() => void hook.result.current.startGateway());
    hook.unmount();
    await flush(START_SETTLE_MS * 2);
    expect(sockets.all).toHaveLength(0);
  });
});
