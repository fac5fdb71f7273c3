import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { LOGIN_LIMIT_MS } from "./useWebLogin";
import { SUCCESS_CLOSE_MS } from "../loginTiming";
import { authOk, challenge, flush, mountLogin, quietConsole } from "./webLoginTestKit";

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
});
afterEach(() => vi.useRealTimers());

// Mounted, pairing started with the number, challenge answered and authenticated.
async function paired(phone = " 8613800138000 ") {
  const mounted = mountLogin();
  act(() => void mounted.hook.result.current.startPairing(phone));
  await flush();
  const ws = mounted.sockets.last;
  ws.receive(challenge);
  ws.receive(authOk);
  return { ...mounted, ws };
}

describe("useWebLogin pairing", () => {
  it("pairs with the trimmed number, shows the code and waits with fixed ids", async () => {
    const { hook, ws, onConnected } = await paired();
    expect(hook.result.current.step).toBe("pairing-code");
    expect(ws.raw[1]).toBe('{"type":"req","id":"1","method":"web.login.pair","params":{"phoneNumber":"8613800138000","accountId":"default","timeoutMs":60000}}');
    ws.receive({ type: "res", id: "1", ok: true, payload: { pairingCode: "ABCD1234" } });
    expect(hook.result.current).toMatchObject({ pairingCode: "ABCD1234", busy: false });
    expect(ws.raw[2]).toBe('{"type":"req","id":"2","method":"web.login.wait","params":{"accountId":"default","timeoutMs":180000}}');
    ws.receive({ type: "res", id: "2", ok: true, payload: { connected: true } });
    expect(hook.result.current.step).toBe("success");
    expect(ws.closed).toBe(true);
    await flush(SUCCESS_CLOSE_MS);
    expect(onConnected).toHaveBeenCalledTimes(1);
  });

  it("opens nothing for an empty number", async () => {
    const { hook, sockets, host } = mountLogin();
    act(() => void hook.result.current.startPairing("   "));
    await flush();
    expect(sockets.all).toHaveLength(0);
    expect(host.calls).toHaveLength(0);
    expect(hook.result.current.step).toBe("config");
  });

  it.each([
    ["a code answer with a message", { id: "1", ok: true, payload: { message: "number not registered" } }, "number not registered"],
    ["a refused pairing", { id: "1", ok: false, error: { message: "rate limited" } }, "rate limited"],
    ["a pairing answer with nothing", { id: "1", ok: true, payload: {} }, "Failed to get pairing code"],
    ["a wait answer with a message", { id: "2", ok: true, payload: { message: "linking refused" } }, "linking refused"],
    ["a failed wait", { id: "2", ok: false, error: { message: "ignored" } }, "Pairing timed out"],
  ])("ends in error on %s", async (_name, answer, text) => {
    const { hook, ws } = await paired();
    ws.receive({ type: "res", ...answer });
    expect(hook.result.current).toMatchObject({ step: "error", error: text, busy: false });
    expect(ws.closed).toBe(true);
  });

  it("times out after 180 s while the code is shown", async () => {
    const { hook, ws } = await paired();
    ws.receive({ type: "res", id: "1", ok: true, payload: { pairingCode: "ABCD1234" } });
    await flush(LOGIN_LIMIT_MS - 1);
    expect(hook.result.current.step).toBe("pairing-code");
    await flush(1);
    expect(hook.result.current).toMatchObject({ step: "error", error: "配对超时，请重试" });
    expect(ws.closed).toBe(true);
  });

  it("closes the socket and fires no timer after an unmount", async () => {
    const { hook, ws, onConnected } = await paired();
    ws.receive({ type: "res", id: "1", ok: true, payload: { pairingCode: "ABCD1234" } });
    ws.receive({ type: "res", id: "2", ok: true, payload: { connected: true } });
    hook.unmount();
    await flush(LOGIN_LIMIT_MS * 2);
    expect(onConnected).not.toHaveBeenCalled();
  });

  it("ends at the plain not-running text on a socket error", async () => {
    const { hook, ws } = await paired();
    ws.fire("error");
    expect(hook.result.current).toMatchObject({ step: "error", error: "Gateway 服务未运行" });
  });
});
