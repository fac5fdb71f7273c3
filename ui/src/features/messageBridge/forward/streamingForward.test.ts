import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openStreamChunk, type StreamHeader } from "./streamSealing";
import { hasActiveStreams } from "../../gateway/activeStreams";
import { taskIdFor } from "./forwarder";
import { forwardToGatewayStreaming } from "./streamingForward";
import { inboxMessage, makeWorld, newPair } from "./testHarness";
import { ALLOWANCE_TEXT, BACKGROUND_ACK_TEXT, EMPTY_REPLY_TEXT, inactivityText, OFFLINE_TEXT } from "./texts";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-15T06:00:00Z"));
});
afterEach(() => vi.useRealTimers());

// Starts the forward and lets it reach the gateway call.
async function start(world: ReturnType<typeof makeWorld>, id = "m1", text = "hello") {
  const done = forwardToGatewayStreaming(world.forwarder, inboxMessage(id, text));
  await vi.advanceTimersByTimeAsync(0);
  return { settled: done };
}

const chunksSent = (w: ReturnType<typeof makeWorld>) =>
  w.named("pushStreamChunksBatch").flatMap((c) => c.args[2] as Array<{ chunk: string; done: boolean }>);

describe("streamed forward: the first content", () => {
  it("content at 29 s streams normally and the reply is the answer", async () => {
    const w = makeWorld();
    const { settled } = await start(w);
    expect(hasActiveStreams()).toBe(true);
    await vi.advanceTimersByTimeAsync(29000);
    w.chunk("m1", "Hel");
    w.chunk("m1", "lo", true);
    w.streams[0].reply.resolve({ success: true, response: "Hello" });
    await settled;
    await vi.advanceTimersByTimeAsync(200);
    expect(w.responses()).toEqual(["Hello"]);
    expect(chunksSent(w)).toEqual([{ chunk: "Hel", done: false }, { chunk: "lo", done: false }, { chunk: "", done: true }]);
    expect(w.ended).toEqual(["m1"]);
    expect(w.named("clearActiveMsgMeta")).toHaveLength(1);
    expect(w.named("pointsChanged")).toHaveLength(1);
    expect(w.named("store").map((c) => (c.args[1] as { id: string }).id)).toEqual(["m1", "m1-response"]);
    expect(w.listenerCount()).toBe(0);
    expect(hasActiveStreams()).toBe(false);
  });

  it("nothing for 30 s: the acknowledgement answers, the result is pushed later", async () => {
    const w = makeWorld();
    const { settled } = await start(w);
    await vi.advanceTimersByTimeAsync(30000);
    await settled;
    expect(w.responses()).toEqual([BACKGROUND_ACK_TEXT]);
    expect(chunksSent(w)).toEqual([{ chunk: BACKGROUND_ACK_TEXT, done: true }]);
    expect(w.forwarder.tasks.get("m1")?.status).toBe("background");
    w.chunk("m1", "late ");
    w.chunk("m1", "result", true);
    w.streams[0].reply.resolve({ success: true, response: "late result" });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.named("sendDeviceMessage").map((c) => [c.args[0], c.args[1], c.args[3], c.args[4]])).toEqual([["phone", "late result", { background_result: true }, "pc"]]);
    expect(chunksSent(w)).toHaveLength(1); // nothing streamed after the acknowledgement
    expect(w.named("store").map((c) => (c.args[1] as { id: string }).id)).toEqual(["m1", "m1-ack", "m1-bg-result"]);
    expect(w.ended).toEqual(["m1"]);
  });

  it("tool pings every 50 s keep the message streaming; the first content ends the wait", async () => {
    const w = makeWorld();
    await start(w);
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(29000);
      w.ping("m1", "tool:exec");
      await vi.advanceTimersByTimeAsync(21000);
      if (i % 2 === 0) w.ping("m1", ""); // a plain ping renews activity only
    }
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.forwarder.tasks.get("m1")?.status).toBe("streaming");
    w.chunk("m1", "answer", true);
    w.streams[0].reply.resolve({ success: true });
    await vi.advanceTimersByTimeAsync(200);
    expect(w.responses()).toEqual(["answer"]);
  });

  it("a plain ping does not extend the wait", async () => {
    const w = makeWorld();
    await start(w);
    await vi.advanceTimersByTimeAsync(20000);
    w.ping("m1", "");
    await vi.advanceTimersByTimeAsync(10000);
    expect(w.responses()).toEqual([BACKGROUND_ACK_TEXT]);
  });
});

describe("streamed forward: replies that end before any content", () => {
  const UNAUTHORIZED = 'Gateway returned 401 Unauthorized: {"error":{"message":"Unauthorized: invalid gateway token"}}';
  const SERVER_ERROR = "Gateway returned 500 Internal Server Error: boom";
  const PIECE_TOO_LARGE = "Stream error: a piece of the reply is larger than 8 MiB, the most the page receives";
  it.each([
    ["a 401, its error event first", UNAUTHORIZED, "event", "任务处理失败: AI 服务认证失败，请在设置中检查登录状态或 API 密钥。"],
    ["a 401, the call's answer first", UNAUTHORIZED, "call", "任务处理失败: AI 服务认证失败，请在设置中检查登录状态或 API 密钥。"],
    ["a 401 without any event", UNAUTHORIZED, "call only", "任务处理失败: AI 服务认证失败，请在设置中检查登录状态或 API 密钥。"],
    ["a 500, its error event first", SERVER_ERROR, "event", `任务处理失败: ${SERVER_ERROR}`],
    ["a piece too large for the page's events", PIECE_TOO_LARGE, "event", `任务处理失败: ${PIECE_TOO_LARGE}`],
  ])("a stream error before any content (%s): the acknowledgement at once, then the error pushed", async (_n, error, first, pushedText) => {
    const w = makeWorld();
    const { settled } = await start(w);
    const event = () => w.chunk("m1", "", true, error);
    const call = () => w.streams[0].reply.resolve({ success: false, response: null, error });
    if (first === "event") event();
    call();
    if (first === "call") {
      await vi.advanceTimersByTimeAsync(0);
      event();
    }
    await settled;
    await vi.advanceTimersByTimeAsync(0);
    expect(w.responses()).toEqual([BACKGROUND_ACK_TEXT]);
    expect(chunksSent(w)).toEqual([{ chunk: BACKGROUND_ACK_TEXT, done: true }]);
    expect(w.named("sendDeviceMessage").map((c) => [c.args[0], c.args[1], c.args[3], c.args[4]])).toEqual([["phone", pushedText, { background_error: true }, "pc"]]);
    // The acknowledgement is answered before the error is pushed.
    expect(w.calls.findIndex((c) => c.name === "respond")).toBeLessThan(w.calls.findIndex((c) => c.name === "sendDeviceMessage"));
    expect([w.ended, w.forwarder.tasks.size, w.named("clearActiveMsgMeta").length, w.listenerCount()]).toEqual([["m1"], 0, 1, 0]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(w.named("sendDeviceMessage")).toHaveLength(1);
  });

  it("an empty reply gets the two-language text and no acknowledgement after it", async () => {
    const w = makeWorld();
    const { settled } = await start(w);
    w.chunk("m1", "", true);
    w.streams[0].reply.resolve({ success: true, response: "" });
    await settled;
    await vi.advanceTimersByTimeAsync(60000);
    expect(w.responses()).toEqual([EMPTY_REPLY_TEXT]);
  });

  it("a refused connection is answered with the offline text without waiting 30 s", async () => {
    const w = makeWorld();
    const { settled } = await start(w);
    w.streams[0].reply.resolve({ success: false, error: "Failed to send request to gateway: Connection refused" });
    await settled;
    expect(w.responses()).toEqual([OFFLINE_TEXT]);
  });
});

describe("background tasks", () => {
  it("an error after the switch is pushed with the prefix", async () => {
    const w = makeWorld();
    await start(w);
    await vi.advanceTimersByTimeAsync(30000);
    w.chunk("m1", "", true, "Stream timed out: no data received for 300 seconds");
    w.streams[0].reply.resolve({ success: false, error: "Stream timed out: no data received for 300 seconds" });
    await vi.advanceTimersByTimeAsync(0);
    const pushed = w.named("sendDeviceMessage");
    expect(pushed).toHaveLength(1);
    expect(String(pushed[0].args[1]).startsWith("任务处理失败: 连接中断，未收到 AI 的响应。")).toBe(true);
    expect(pushed[0].args[3]).toEqual({ background_error: true });
  });

  it("331 s without activity ends the task with the disconnection text; a pinging task lives on", async () => {
    const w = makeWorld();
    await start(w, "idle");
    await start(w, "busy");
    await vi.advanceTimersByTimeAsync(30000); // both in background now
    w.forwarder.start();
    for (let t = 0; t < 331; t += 30) {
      w.ping("busy", "tool:x");
      await vi.advanceTimersByTimeAsync(30000);
    }
    // idle's last activity was its start; the sweep runs every 30 s
    const pushed = w.named("sendDeviceMessage");
    expect(pushed).toHaveLength(1);
    const idleSeconds = Math.round((330000 + 30000 - 0) / 1000);
    expect(pushed[0].args[1]).toBe(inactivityText(idleSeconds));
    expect(pushed[0].args[3]).toEqual({ background_error: true, inactivity_timeout: true });
    expect(w.forwarder.tasks.has("idle")).toBe(false);
    expect(w.forwarder.tasks.get("busy")?.status).toBe("background");
    w.forwarder.stop();
  });

  it("the sweep's idle time: 331 s gives the text for 331 seconds", async () => {
    const w = makeWorld();
    await start(w);
    await vi.advanceTimersByTimeAsync(30000);
    const task = w.forwarder.tasks.get("m1")!;
    task.lastActivityAt = Date.now() - 331000;
    await w.forwarder.sweepIdleTasks();
    expect(w.named("sendDeviceMessage")[0].args[1]).toBe(inactivityText(331));
    expect(String(w.named("sendDeviceMessage")[0].args[1]).startsWith("连接已断开（331秒无响应）。\n\n请尝试：")).toBe(true);
  });
});

describe("sealing is fail-closed", () => {
  it("a phone with a key gets sealed chunks it can open, over the socket", async () => {
    const panel = newPair();
    const phone = newPair();
    const w = makeWorld({ phoneKey: phone.publicKey, panelPair: panel, socket: true });
    await start(w);
    const header = (w.named("frame:stream_start")[0].args[0] as { payload: { encrypted: boolean; stream_header: StreamHeader } }).payload;
    expect(header.encrypted).toBe(true);
    w.chunk("m1", "秘密");
    await vi.advanceTimersByTimeAsync(100);
    const frames = w.named("frame:stream_chunks_batch").flatMap((c) => (c.args[0] as { payload: { chunks: Array<{ chunk: string; seq: number }> } }).payload.chunks);
    expect(frames.map((c) => openStreamChunk(header.stream_header, { seq: c.seq, ciphertext: c.chunk }, phone.secretKey))).toEqual(["秘密"]);
    expect(w.named("pushStreamChunksBatch")).toHaveLength(0);
  });

  it("a phone with an unusable key gets no stream and no pushed result", async () => {
    const w = makeWorld({ phoneKey: "not-a-key", panelPair: newPair() });
    await start(w);
    expect(w.named("markMessageStreaming")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(30000);
    w.chunk("m1", "secret result", true);
    w.streams[0].reply.resolve({ success: true });
    await vi.advanceTimersByTimeAsync(200);
    expect(w.named("pushStreamChunksBatch")).toHaveLength(0);
    expect(w.named("pushStreamChunk")).toHaveLength(0);
    expect(w.named("sendDeviceMessage")).toHaveLength(0);
    expect(w.log.error).toHaveBeenCalled();
  });

  it("a background result is sealed for the phone", async () => {
    const panel = newPair();
    const phone = newPair();
    const w = makeWorld({ phoneKey: phone.publicKey, panelPair: panel });
    await start(w);
    await vi.advanceTimersByTimeAsync(30000);
    w.chunk("m1", "done", true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.openPushed(phone.secretKey, panel.publicKey)).toEqual([{ text: "done", metadata: { background_result: true, encrypted: true } }]);
  });
});

describe("streamed forward: a phone the bridge no longer knows", () => {
  // Another account signed in: the bridge forgot the first account's phones, which may have keys.
  it.each(["before the forward starts", "while its late result is awaited"])("gets nothing in the clear: forgotten %s", async (when) => {
    const panel = newPair();
    const w = makeWorld({ phoneKey: newPair().publicKey, panelPair: panel });
    const forget = () => void (w.deps.bridge.knownDevice = () => undefined);
    if (when === "before the forward starts") forget();
    await start(w, "m1", "secret question");
    await vi.advanceTimersByTimeAsync(30000);
    forget();
    w.chunk("m1", "secret result", true);
    w.streams[0].reply.resolve({ success: true, response: "secret result" });
    await vi.advanceTimersByTimeAsync(200);
    const sent = [...w.named("pushStreamChunksBatch"), ...w.named("pushStreamChunk"), ...w.named("sendDeviceMessage")];
    expect(JSON.stringify(sent)).not.toContain("secret result");
    expect(w.named("sendDeviceMessage")).toHaveLength(0);
    expect(w.log.error).toHaveBeenCalled();
  });
});

describe("streamed forward: its records", () => {
  it("saves the active message, names a unique task folder, and gives the gateway the prompt", async () => {
    const w = makeWorld();
    await start(w, "a/b c");
    const meta = JSON.parse(String(w.named("saveActiveMsgMeta")[0].args[0]));
    expect(meta).toEqual({ msgId: "a/b c", fromDeviceId: "phone", respondingDeviceId: "pc", sessionKey: "agent:main:kestrun:direct:phone", startedAt: Date.now() });
    const args = w.streams[0].args as { messages: string; messageId: string; gatewayToken: string; port: number };
    expect(JSON.parse(args.messages)).toEqual([
      { role: "system", content: "prompt+/home/u/.drumvale/workspace/from-ai/task-20261215060000-abc" },
      { role: "user", content: "hello" },
    ]);
    expect([args.messageId, args.gatewayToken, args.port]).toEqual(["a/b c", "gw", 18789]);
  });

  it.each([
    ["m-1_x", "20261215060000-m-1_x"],
    ["../x:y", "20261215060000-xy"],
    ["", "20261215060000-"],
  ])("task id for %j", (id, expected) => {
    expect(taskIdFor(id, Date.parse("2026-12-15T06:00:00.999Z"))).toBe(expected);
  });

  it("an answer refused for want of allowance gets the allowance text, pushed if refused again", async () => {
    const w = makeWorld({ respondFails: () => "Request failed: 402 insufficient allowance" });
    await start(w);
    w.chunk("m1", "hi", true);
    w.streams[0].reply.resolve({ success: true });
    await vi.advanceTimersByTimeAsync(200);
    expect(w.responses()).toEqual(["hi", ALLOWANCE_TEXT]);
    expect(w.named("sendDeviceMessage").map((c) => c.args[1])).toEqual([ALLOWANCE_TEXT]);
  });

  it("media: the template acknowledgement goes first, the agent gets the processed text", async () => {
    const w = makeWorld();
    const text = "[media attached: a.png (image/png) | data:image/png;base64,AA]";
    await start(w, "m1", text);
    await vi.advanceTimersByTimeAsync(100);
    expect(chunksSent(w)[0]).toEqual({ chunk: "收到，我看看图片\n", done: false });
    expect(JSON.parse((w.streams[0].args as { messages: string }).messages)[1].content).toBe(`media:${text}`);
  });
});
