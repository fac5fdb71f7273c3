// Test pieces for the interactive logins: a socket the test answers by hand, and the hook
// mounted over a mocked host with fake timers.
import { vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { installMockHost, type Handler } from "../../../test/mockHost";
import { useWebLogin, type SocketLike } from "./useWebLogin";

export class FakeSocket implements SocketLike {
  raw: string[] = [];
  closed = false;
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onerror: SocketLike["onerror"] = null;
  onclose: SocketLike["onclose"] = null;
  get sent(): Record<string, any>[] {
    return this.raw.map((r) => JSON.parse(r));
  }
  send(data: string) {
    this.raw.push(data);
  }
  close() {
    this.closed = true;
  }
  receive(frame: object) {
    act(() => this.onmessage?.({ data: JSON.stringify(frame) }));
  }
  fire(what: "open" | "error") {
    act(() => (what === "open" ? this.onopen?.() : this.onerror?.({ type: "error" })));
  }
}

export const challenge = { type: "event", event: "connect.challenge", payload: { nonce: "n" } };
export const authOk = { type: "res", id: "0", ok: true, payload: {} };

// Sockets opened so far, newest last.
export class SocketLog {
  all: FakeSocket[] = [];
  open = () => {
    const s = new FakeSocket();
    this.all.push(s);
    return s;
  };
  get last() {
    return this.all[this.all.length - 1];
  }
}

export const LOGIN_HANDLERS: Record<string, Handler> = {
  enable_container_plugin: () => null,
  is_gateway_port_alive: () => true,
  get_gateway_token: () => "gw-secret",
  clear_channel_credentials: () => null,
};

export function mountLogin(handlers: Record<string, Handler> = {}, fallbackToken = "", startGateway = vi.fn(async () => {})) {
  const host = installMockHost({ ...LOGIN_HANDLERS, ...handlers });
  const sockets = new SocketLog();
  const onConnected = vi.fn();
  const hook = renderHook(() => useWebLogin("whatsapp", "default", { openSocket: sockets.open, fallbackToken, onConnected, startGateway }));
  return { host, hook, sockets, onConnected, startGateway };
}

export const flush = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

export function quietConsole() {
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
}
