import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { installMockHost, type Handler } from "../../../test/mockHost";
import { LOGIN_LIMIT_MS, RETRY_DELAY_MS, useQrLogin, type SocketLike } from "./useQrLogin";

class FakeSocket implements SocketLike {
  sent: Record<string, any>[] = [];
  closed = false;
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onerror: SocketLike["onerror"] = null;
  onclose: SocketLike["onclose"] = null;
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.closed = true;
  }
  receive(frame: object) {
    act(() => this.onmessage?.({ data: JSON.stringify(frame) }));
  }
}

let sockets: FakeSocket[];
const last = () => sockets[sockets.length - 1];
const challenge = { type: "event", event: "connect.challenge", payload: { nonce: "n" } };

function setup(handlers: Record<string, Handler> = {}, fallbackToken = "") {
  const host = installMockHost({
    enable_container_plugin: () => null,
    is_gateway_port_alive: () => true,
    get_gateway_token: () => "gw-secret",
    clear_channel_credentials: () => null,
    ...handlers,
  });
  const onConnected = vi.fn();
  const hook = renderHook(() =>
    useQrLogin("whatsapp", "default", { openSocket: () => (sockets.push(new FakeSocket()), last()), fallbackToken, onConnected }),
  );
  return { host, hook, onConnected };
}
const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
  sockets = [];
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

async function begin(hook: ReturnType<typeof setup>["hook"]) {
  act(() => void hook.result.current.start());
  await flush();
  last().receive(challenge);
  last().receive({ type: "res", id: "0", ok: true, payload: {} });
}

describe("useQrLogin", () => {
  it("authenticates, starts, shows the QR and waits, counting ids across 515 retries", async () => {
    const { host, hook, onConnected } = setup();
    await begin(hook);
    expect(sockets[0].sent[0]).toEqual({
      type: "req", method: "connect", id: "0",
      params: { minProtocol: 3, maxProtocol: 3, client: { id: "webchat", displayName: "drumvale Panel", version: "1.0.0", platform: "web", mode: "webchat" }, auth: { token: "gw-secret" } },
    });
    expect(sockets[0].sent[1]).toEqual({ type: "req", id: "1", method: "web.login.start", params: { accountId: "default", force: true, timeoutMs: 180000 } });
    last().receive({ type: "res", id: "1", ok: true, payload: { qrDataUrl: "data:image/png;base64,QQ" } });
    expect(hook.result.current.step).toBe("waiting");
    expect(sockets[0].sent[2]).toMatchObject({ id: "2", method: "web.login.wait" });
    expect(hook.result.current.debug.join("\n")).not.toMatch(/gw-secret|base64,QQ/);

    last().receive({ type: "res", id: "2", ok: false, error: { message: "stream error 515" } });
    expect(sockets[0].closed).toBe(true);
    await act(async () => vi.advanceTimersByTimeAsync(RETRY_DELAY_MS));
    expect(host.callsOf("clear_channel_credentials")).toEqual([{ channel: "whatsapp", accountId: "default" }]);
    expect(sockets).toHaveLength(2);
    last().receive(challenge);
    last().receive({ type: "res", id: "0", ok: true, payload: {} });
    last().receive({ type: "res", id: "3", ok: true, payload: { qrDataUrl: "data:x" } });
    expect(sockets[1].sent.map((f) => f.id)).toEqual(["0", "3", "4"]);
    last().receive({ type: "res", id: "4", ok: true, payload: { connected: true } });
    expect(hook.result.current.step).toBe("success");
    expect(onConnected).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["1515 inside another number", "code 1515", 0],
    ["515 after three retries", "515", 3],
  ])("ends in error on %s", async (_name, message, before) => {
    const { hook } = setup();
    await begin(hook);
    for (let i = 0; i < before; i++) {
      last().receive({ type: "res", id: "x", ok: false, error: { message } });
      await act(async () => vi.advanceTimersByTimeAsync(RETRY_DELAY_MS));
      last().receive(challenge);
      last().receive({ type: "res", id: "0", ok: true, payload: {} });
    }
    last().receive({ type: "res", id: "x", ok: false, error: { message } });
    expect(hook.result.current).toMatchObject({ step: "error", error: message });
    expect(sockets).toHaveLength(before + 1);
  });

  it("times out after 180 s while waiting for the scan", async () => {
    const { hook } = setup();
    await begin(hook);
    last().receive({ type: "res", id: "1", ok: true, payload: { qrDataUrl: "data:x" } });
    await act(async () => vi.advanceTimersByTimeAsync(LOGIN_LIMIT_MS - 1));
    expect(hook.result.current.step).toBe("waiting");
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(hook.result.current).toMatchObject({ step: "error", error: "Login timed out. Please try again." });
    expect(last().closed).toBe(true);
  });

  it("opens nothing after an unmount during the retry delay", async () => {
    const { hook } = setup();
    await begin(hook);
    last().receive({ type: "res", id: "1", ok: true, payload: { message: "515" } });
    hook.unmount();
    await act(async () => vi.advanceTimersByTimeAsync(RETRY_DELAY_MS * 2));
    expect(sockets).toHaveLength(1);
  });

  it("opens no socket without a gateway token", async () => {
    const { hook } = setup({ get_gateway_token: () => Promise.reject("not running") });
    act(() => void hook.result.current.start());
    await flush();
    expect(sockets).toHaveLength(0);
    expect(hook.result.current).toMatchObject({ step: "error", error: "No gateway token. Start the gateway, then try again." });
  });

  it("starts the gateway and polls it every 1.5 s", async () => {
    let polls = 0;
    const { host, hook } = setup({ is_gateway_port_alive: () => ++polls > 2, start_gateway: () => null });
    act(() => void hook.result.current.start());
    await flush();
    expect(sockets).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(1500 * 2));
    expect(host.callsOf("start_gateway")).toEqual([{ foreground: false }]);
    expect(sockets).toHaveLength(1);
  });
});
