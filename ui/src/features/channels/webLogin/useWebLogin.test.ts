import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { clearLogEntries, getLogEntries } from "../../../lib/logger/logger";
import { LOGIN_LIMIT_MS, RETRY_DELAY_MS } from "./useWebLogin";
import { SUCCESS_CLOSE_MS } from "../loginTiming";
import { challenge, flush, mountLogin, quietConsole, type FakeSocket } from "./webLoginTestKit";

let sockets: FakeSocket[];
const last = () => sockets[sockets.length - 1];

function setup(...args: Parameters<typeof mountLogin>) {
  const mounted = mountLogin(...args);
  sockets = mounted.sockets.all;
  return mounted;
}

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  clearLogEntries();
});
afterEach(() => vi.useRealTimers());

async function begin(hook: ReturnType<typeof setup>["hook"]) {
  act(() => void hook.result.current.startQr());
  await flush();
  last().receive(challenge);
  last().receive({ type: "res", id: "0", ok: true, payload: {} });
}

describe("useWebLogin QR login", () => {
  it("authenticates, starts, shows the QR and waits, counting ids across 515 retries", async () => {
    const { host, hook, onConnected } = setup();
    await begin(hook);
    // Compared as text: the members go in this order.
    expect(sockets[0].raw[0]).toBe(
      '{"type":"req","method":"connect","id":"0","params":{"minProtocol":3,"maxProtocol":3,' +
        '"client":{"id":"webchat","displayName":"drumvale Panel","version":"1.0.0","platform":"web","mode":"webchat"},"auth":{"token":"gw-secret"}}}',
    );
    expect(sockets[0].raw[1]).toBe('{"type":"req","id":"1","method":"web.login.start","params":{"accountId":"default","force":true,"timeoutMs":180000}}');
    last().receive({ type: "res", id: "1", ok: true, payload: { qrDataUrl: "data:image/png;base64,QQ" } });
    expect(hook.result.current.step).toBe("waiting");
    expect(sockets[0].raw[2]).toBe('{"type":"req","id":"2","method":"web.login.wait","params":{"accountId":"default","timeoutMs":180000}}');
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
    expect(onConnected).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(SUCCESS_CLOSE_MS));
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
    act(() => void hook.result.current.startQr());
    await flush();
    expect(sockets).toHaveLength(0);
    expect(hook.result.current).toMatchObject({ step: "error", error: "No gateway token. Start the gateway, then try again." });
  });

  it("starts the gateway and polls it every 1.5 s", async () => {
    let polls = 0;
    const { hook, startGateway } = setup({ is_gateway_port_alive: () => ++polls > 2 });
    act(() => void hook.result.current.startQr());
    await flush();
    expect(sockets).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(1500 * 2));
    expect(startGateway).toHaveBeenCalledTimes(1);
    expect(sockets).toHaveLength(1);
  });
});

describe("useWebLogin QR login logs", () => {
  it("writes the Gateway lines without the token, and names payload members without values", async () => {
    const { hook } = setup();
    await begin(hook);
    last().receive({ type: "res", id: "1", ok: true, payload: { qrDataUrl: "data:image/png;base64,SECRETQR" } });
    const entries = getLogEntries().filter((e) => e.category === "Gateway");
    expect(entries.map((e) => [e.level, e.message])).toEqual([
      ["debug", "Requesting gateway token from the panel"],
      ["info", "Gateway token received"],
      ["info", "Connecting to Gateway WebSocket"],
      ["info", "Gateway authentication successful"],
    ]);
    const everything = JSON.stringify([entries, hook.result.current.debug, vi.mocked(console.log).mock.calls]);
    expect(everything).not.toMatch(/gw-secret|SECRETQR/);
    expect(hook.result.current.debug.join("\n")).toMatch(/payload=qrDataUrl/);
  });

  it.each([
    ["fails", () => Promise.reject("no config"), "fallback-tok", ["error", "Failed to get gateway token"]],
    ["answers nothing", () => null, "fallback-tok", ["warn", "No gateway token returned, using default"]],
  ])("uses the fallback token when the token command %s", async (_name, answer, fallback, line) => {
    const { hook } = setup({ get_gateway_token: answer }, fallback);
    act(() => void hook.result.current.startQr());
    await flush();
    last().receive(challenge);
    expect(last().sent[0].params.auth).toEqual({ token: "fallback-tok" });
    expect(getLogEntries().map((e) => [e.level, e.message])).toContainEqual(line);
  });

  it("logs a refused authentication and ends with the gateway's message", async () => {
    const { hook } = setup();
    act(() => void hook.result.current.startQr());
    await flush();
    last().receive(challenge);
    last().receive({ type: "res", id: "0", ok: false, error: { message: "unauthorized: gateway token mismatch" } });
    expect(hook.result.current).toMatchObject({ step: "error", error: "unauthorized: gateway token mismatch", busy: false });
    expect(getLogEntries().at(-1)).toMatchObject({ level: "error", message: "Gateway authentication failed", data: "unauthorized: gateway token mismatch" });
    expect(last().closed).toBe(true);
  });

  it("marks the gateway unreachable on a socket error", async () => {
    const { hook } = setup();
    act(() => void hook.result.current.startQr());
    await flush();
    last().fire("error");
    expect(hook.result.current).toMatchObject({ step: "error", reachable: "no", error: "Gateway service is not running. Please start Gateway first." });
  });
});
