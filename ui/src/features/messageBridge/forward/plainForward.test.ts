import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { forwardText, forwardToGateway } from "./plainForward";
import { QueueFlusher } from "./queueFlush";
import { forwardToGatewayStreaming } from "./streamingForward";
import { inboxMessage, makeWorld, newPair } from "./testHarness";
import { DECRYPTION_NOTICE_TEXT, OFFLINE_TEXT, QUEUE_NOTICE_TEXT } from "./texts";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-15T06:00:00Z"));
});
afterEach(() => vi.useRealTimers());

describe("plain forward", () => {
  it.each([
    ["a reply is answered and stored", { success: true, response: "hi" }, "hi", 1],
    ["an error is answered with its text", { success: false, error: "Gateway returned 401 Unauthorized: x" }, "AI 服务认证失败，请在设置中检查登录状态或 API 密钥。", 0],
    ["no reply text", { success: true, response: "" }, "Gateway returned no response", 0],
  ])("%s", async (_name, result, answer, points) => {
    const w = makeWorld();
    const done = forwardToGateway(w.forwarder, inboxMessage("m1"));
    await vi.advanceTimersByTimeAsync(0);
    w.plains[0].reply.resolve(result);
    await done;
    expect(w.responses()).toEqual([answer]);
    expect(w.named("pointsChanged")).toHaveLength(points);
    expect(w.named("saveActiveMsgMeta")).toHaveLength(0);
  });

  it("a message that could not be opened gets the notice and leaves the inbox", async () => {
    const w = makeWorld();
    await forwardToGateway(w.forwarder, inboxMessage("m1", "x", { decryptionFailed: true }));
    expect(w.responses()).toEqual([DECRYPTION_NOTICE_TEXT]);
    expect(w.named("remove").map((c) => c.args[0])).toEqual(["m1"]);
    expect(w.plains).toHaveLength(0);
  });

  it("when the streamed forward fails before its request, the plain one answers and the task ends", async () => {
    const w = makeWorld();
    const done = forwardText(w.forwarder, inboxMessage("m1"), async () => Promise.reject(new Error("listen failed")));
    await vi.advanceTimersByTimeAsync(0);
    w.plains[0].reply.resolve({ success: true, response: "fallback" });
    await done;
    expect(w.responses()).toEqual(["fallback"]);
    expect(w.ended).toEqual(["m1"]);
  });
});

describe("the gateway message queue", () => {
  it("while the gateway is down: ten are queued with the notice, the eleventh goes the normal way", async () => {
    const w = makeWorld({ gatewayDown: true });
    for (let i = 0; i < 10; i++) await forwardToGatewayStreaming(w.forwarder, inboxMessage(`q${i}`));
    expect(w.responses()).toEqual(new Array(10).fill(QUEUE_NOTICE_TEXT));
    expect(w.named("remove")).toHaveLength(10);
    void forwardToGatewayStreaming(w.forwarder, inboxMessage("q10"));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.streams).toHaveLength(1);
    expect(w.deps.queue.size).toBe(10);
  });

  it("flush: probed every 5 s; young messages forwarded and pushed sealed, old ones get the offline text", async () => {
    const panel = newPair();
    const phone = newPair();
    const w = makeWorld({ gatewayDown: true, phoneKey: phone.publicKey, panelPair: panel });
    const flusher = new QueueFlusher(w.forwarder);
    w.forwarder.onQueued = () => flusher.watch();
    await forwardToGatewayStreaming(w.forwarder, inboxMessage("old"));
    await vi.advanceTimersByTimeAsync(200000);
    await forwardToGatewayStreaming(w.forwarder, inboxMessage("young", "hello again"));
    await vi.advanceTimersByTimeAsync(100000 - 5000); // "old" is now 295 s in the queue
    expect(w.plains).toHaveLength(0);
    w.setAlive(true);
    await vi.advanceTimersByTimeAsync(5000); // the probe at 300 s
    expect(w.plains).toHaveLength(1);
    expect(JSON.parse((w.plains[0].args as { messages: string }).messages)[1].content).toBe("hello again");
    w.plains[0].reply.resolve({ success: true, response: "late answer" });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.openPushed(phone.secretKey, panel.publicKey)).toEqual([
      { text: OFFLINE_TEXT, metadata: { queued_result: true, encrypted: true } },
      { text: "late answer", metadata: { queued_result: true, encrypted: true } },
    ]);
    expect(w.deps.queue.isEmpty()).toBe(true);
    await vi.advanceTimersByTimeAsync(20000);
    expect(w.plains).toHaveLength(1); // the probe stopped with the queue empty
  });
});
