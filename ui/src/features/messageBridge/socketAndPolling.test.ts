import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DeviceSocket, type SocketLike } from "./deviceSocket";
import type { Frame } from "./frames";
import { Poller } from "./poller";

const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: Frame[] = [];
  onopen: SocketLike["onopen"] = null;
  onclose: SocketLike["onclose"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onerror: SocketLike["onerror"] = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  refuse() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function socketWorld(token: string | null = "s3cret") {
  const opened: FakeSocket[] = [];
  const frames: Frame[] = [];
  const changes: boolean[] = [];
  const lines: string[] = [];
  const socket = new DeviceSocket({
    address: () => (token ? { url: `ws://svc/devices/ws?token=${token}`, shown: "ws://svc/devices/ws?token=***" } : null),
    open: (url) => {
      const s = new FakeSocket(url);
      opened.push(s);
      return s;
    },
    onFrame: (f) => void frames.push(f),
    onConnectionChange: (c) => void changes.push(c),
    now: () => 42,
    log: { ...quiet, info: (m) => void lines.push(m), warn: (m) => void lines.push(m) },
  });
  return { socket, opened, frames, changes, lines };
}

describe("DeviceSocket", () => {
  it("subscribes on open, hands over every frame of a message, and pings every 30 s", () => {
    const w = socketWorld();
    w.socket.update(["d1", "d2"], true);
    w.opened[0].accept();
    expect(w.opened[0].sent).toEqual([{ type: "subscribe", payload: { device_ids: ["d1", "d2"] }, ts: 42 }]);
    w.opened[0].onmessage?.({ data: '{"type":"pong"}\n{bad\n{"type":"new_message","device_id":"d1"}' });
    expect(w.frames.map((f) => f.type)).toEqual(["pong", "new_message"]);
    expect(w.lines).toContain("[WS] Failed to parse message part");
    expect(w.lines.join("\n")).not.toContain("s3cret");
    vi.advanceTimersByTime(30000);
    expect(w.opened[0].sent.at(-1)?.type).toBe("ping");
  });

  it("reconnects after 1, 2, 4 … s up to 30 s and starts again at 1 s after an open", () => {
    const w = socketWorld();
    w.socket.update(["d1"], true);
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      w.opened.at(-1)!.refuse();
      const before = w.opened.length;
      let waited = 0;
      while (w.opened.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    w.opened.at(-1)!.accept();
    w.opened.at(-1)!.refuse();
    vi.advanceTimersByTime(1000);
    expect(w.opened).toHaveLength(9);
  });

  it("resubscribes when the list changes and reopens when its size changes", () => {
    const w = socketWorld();
    w.socket.update(["a", "b"], true);
    w.opened[0].accept();
    w.socket.update(["b", "a"], true);
    expect(w.opened[0].sent.at(-1)).toMatchObject({ type: "subscribe", payload: { device_ids: ["b", "a"] } });
    w.socket.update(["a", "b", "c"], true);
    expect(w.opened).toHaveLength(2);
    expect(w.changes).toEqual([true, false]);
  });

  it("opens nothing without a token or devices, and sends nothing while closed", () => {
    const w = socketWorld(null);
    w.socket.update(["a"], true);
    expect(w.opened).toHaveLength(0);
    expect(w.lines).toContain("[WS] No auth token, skipping connection");
    const v = socketWorld();
    v.socket.update([], true);
    expect(v.opened).toHaveLength(0);
    expect(v.socket.send("ping", {})).toBe(false);
  });
});

describe("Poller", () => {
  it("polls every 5 s while down, backs off to 60 s, and every 30 s while up", async () => {
    let connected = false;
    let fail = true;
    const times: number[] = [];
    const poller = new Poller({
      poll: async () => {
        times.push(Date.now());
        if (fail) throw new Error("HTTP 500");
      },
      isConnected: () => connected,
      onError: () => {},
      log: quiet,
    });
    const start = Date.now();
    poller.start();
    await vi.advanceTimersByTimeAsync(5000 + 10000 + 20000 + 40000 + 60000 + 60000);
    expect(times.map((t) => t - start)).toEqual([5000, 15000, 35000, 75000, 135000, 195000]);
    fail = false;
    connected = true;
    poller.connectionChanged(true);
    times.length = 0;
    const up = Date.now();
    await vi.advanceTimersByTimeAsync(60000);
    expect(times.map((t) => t - up)).toEqual([30000, 60000]);
    connected = false;
    poller.connectionChanged(false);
    times.length = 0;
    const down = Date.now();
    await vi.advanceTimersByTimeAsync(10000);
    expect(times.map((t) => t - down)).toEqual([5000, 10000]);
    poller.stop();
  });

  it("leaves 401 and 403 to the service client: no error, no back-off", async () => {
    const errors: Array<string | null> = [];
    const poller = new Poller({ poll: async () => Promise.reject(new Error("HTTP 401")), isConnected: () => false, onError: (e) => void errors.push(e), log: quiet });
    poller.start();
    await vi.advanceTimersByTimeAsync(10000);
    expect(errors).toEqual([]);
    expect(poller.currentInterval).toBe(5000);
    poller.stop();
  });
});
