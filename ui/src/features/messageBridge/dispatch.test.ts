import { describe, expect, it, vi } from "vitest";
import { dispatchPass, type DispatchHandlers } from "./dispatch";
import { parseFrames, socketAddress } from "./frames";
import type { InboxMessage } from "./inbound";
import { addProcessed } from "./processedIds";

const inbox = (id: string, from: string, meta: Record<string, unknown> | null = null, type = "text"): InboxMessage => ({
  id, from_device_id: from, content: id, message_type: type, metadata: meta, receivedOnDeviceId: "pc", decryptedContent: id, decryptionFailed: false,
});
const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };

function run(messages: InboxMessage[], active: Array<[string, string]> = [], processed = new Set<string>(), withForward = true) {
  const forwarded: string[] = [];
  const control: string[] = [];
  const removed: string[] = [];
  const handlers: DispatchHandlers = {
    control: async (kind, m) => void control.push(`${kind}:${m.id}`),
    ...(withForward ? { forward: async (m: InboxMessage) => void forwarded.push(m.id) } : {}),
  };
  dispatchPass(
    { inbox: messages, activeSessionKeys: new Map(active), processed },
    { sessionKeyOf: (m) => `k:${m.from_device_id}`, remove: (id) => void removed.push(id), handlers, log: quiet },
  );
  return { forwarded, control, removed, processed };
}

describe("dispatchPass", () => {
  it("one message per conversation: the second of a phone waits, another phone goes", () => {
    const r = run([inbox("a1", "A"), inbox("a2", "A"), inbox("b1", "B")]);
    expect(r.forwarded).toEqual(["a1", "b1"]);
    expect(r.processed.has("a2")).toBe(false);
  });

  it("a busy key holds text and role set-up; cron and employee notifications go at once", () => {
    const r = run(
      [inbox("t", "A"), inbox("c", "A", { cron_action: "x" }), inbox("e", "A", { employee_notification: {} }), inbox("r", "A", { role_setup: {} })],
      [["running", "k:A"]],
    );
    expect(r.forwarded).toEqual([]);
    expect(r.control).toEqual(["cron_action:c", "employee_notification:e"]);
  });

  it("skips processed and active ids, removes other kinds, and leaves text waiting without a forward", () => {
    const r = run([inbox("done", "A"), inbox("act", "B"), inbox("img", "C", null, "image")], [["act", "k:B"]], new Set(["done"]));
    expect(r.forwarded).toEqual([]);
    expect(r.removed).toEqual(["img"]);
    const waiting = run([inbox("t", "A")], [], new Set(), false);
    expect(waiting.processed.has("t")).toBe(false);
  });

  it("logs a handler's rejection by its name", async () => {
    const error = vi.fn();
    dispatchPass(
      { inbox: [inbox("c", "A", { cron_action: "x" })], activeSessionKeys: new Map(), processed: new Set() },
      { sessionKeyOf: () => "k", remove: () => {}, handlers: { control: async () => Promise.reject(new Error("x")) }, log: { ...quiet, error } },
    );
    await new Promise((r) => setTimeout(r, 0));
    expect(error).toHaveBeenCalledWith("handleCronRequest error", expect.anything());
  });
});

describe("processed ids", () => {
  it("past 5000 the oldest go until 4000 remain", () => {
    const set = new Set<string>();
    for (let i = 0; i < 5000; i++) addProcessed(set, `m${i}`);
    expect(set.size).toBe(5000);
    addProcessed(set, "m5000");
    expect(set.size).toBe(4000);
    expect(set.has("m1000")).toBe(false);
    expect(set.has("m1001")).toBe(true);
    expect(set.has("m5000")).toBe(true);
  });
});

describe("socket frames", () => {
  it("reads several frames from one socket message and skips a bad line", () => {
    const bad: string[] = [];
    const frames = parseFrames('{"type":"pong"}\n\nnot json\n{"type":"new_message","device_id":"d"}\n[1]', (l) => void bad.push(l));
    expect(frames.map((f) => f.type)).toEqual(["pong", "new_message"]);
    expect(bad).toEqual(["not json", "[1]"]);
  });

  it("derives the socket address and hides the token in the logged one", () => {
    expect(socketAddress("https://svc/api/v1", "a b")).toEqual({ url: "wss://svc/api/v1/devices/ws?token=a%20b", shown: "wss://svc/api/v1/devices/ws?token=***" });
    expect(socketAddress("http://127.0.0.1:5/api/v1", "t").url.startsWith("ws://127.0.0.1:5/")).toBe(true);
  });
});
