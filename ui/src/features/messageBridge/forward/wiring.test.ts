import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../../test/mockHost";
import { inboxMessage } from "./testHarness";
import { createForwarding, type BridgeSide } from "./wiring";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function side(): BridgeSide & { answers: string[] } {
  const answers: string[] = [];
  return {
    answers,
    respond: async (_id, content) => void answers.push(content),
    remove: () => {},
    known: () => new Map([["phone", { id: "phone", device_type: "mobile" }]]),
    keyPair: () => null,
    sessionKeyOf: () => "agent:main:kestrun:direct:phone",
    primaryDeviceId: () => "pc",
    inboxDeviceIds: () => ["pc"],
    socketConnected: () => false,
    sendFrame: () => false,
    taskStarted: () => {},
    taskEnded: () => {},
    appendMessage: async () => {},
    rememberNonce: () => null,
    log: { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() },
  };
}

describe("the forward through the host's commands and events", () => {
  it("streams a reply: the command's arguments, its events, the answer and the records", async () => {
    let finish: (v: unknown) => void = () => {};
    const host = installMockHost({
      save_active_msg_meta: () => null,
      clear_active_msg_meta: () => null,
      create_task_workspace: ({ taskId }) => `/home/u/.drumvale/workspace/from-ai/task-${taskId}`,
      send_to_gateway_stream: () => new Promise((resolve) => (finish = resolve)),
      get_home_dir: () => "/home/u",
    });
    const requests: Array<{ url: string; body: unknown }> = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      requests.push({ url: String(url), body: JSON.parse(String(init.body ?? "null")) });
      return new Response("{}", { status: 200, headers: { "Content-Type": "application/json" } });
    });
    const s = side();
    const forwarding = createForwarding(s);
    void forwarding.forwardText(inboxMessage("m1", "你好"));
    await vi.advanceTimersByTimeAsync(0);
    const args = host.callsOf("send_to_gateway_stream")[0];
    expect(Object.keys(args).sort()).toEqual(["messageId", "messages", "port", "sessionKey"]);
    expect(args).toMatchObject({ messageId: "m1", port: 18789, sessionKey: "agent:main:kestrun:direct:phone" });
    host.emit("gateway-stream-chunk", { message_id: "other", chunk: "not ours", done: true, error: null });
    host.emit("gateway-stream-chunk", { message_id: "m1", chunk: "你好！", done: false, error: null });
    host.emit("gateway-stream-chunk", { message_id: "m1", chunk: "", done: true, error: null });
    finish({ success: true, response: "你好！", error: null });
    await vi.advanceTimersByTimeAsync(200);
    expect(s.answers).toEqual(["你好！"]);
    expect(host.listenerCount("gateway-stream-chunk")).toBe(0);
    expect(host.callsOf("clear_active_msg_meta")).toHaveLength(1);
    expect(requests.map((r) => r.url.replace(/^.*\/devices/, ""))).toEqual(["/pc/messages/m1/stream/start", "/pc/messages/m1/stream/chunks"]);
    expect(requests[1].body).toEqual({ chunks: [{ chunk: "你好！", done: false }, { chunk: "", done: true }] });
    forwarding.stop();
    vi.unstubAllGlobals();
  });

  it("cron: the unknown tool command is answered inside {cron_action, error}", async () => {
    installMockHost({});
    const s = side();
    const forwarding = createForwarding(s);
    await forwarding.handleCronRequest(inboxMessage("c1", "", { metadata: { cron_action: "list" } }));
    expect(s.answers).toEqual([JSON.stringify({ cron_action: "list", error: "Command invoke_gateway_tool not found" })]);
  });
});

describe("the dispatch's control handler", () => {
  it("hands cron requests to the cron answer", async () => {
    const { controlHandler } = await import("../controlHandlers");
    const cron = vi.fn(async () => undefined);
    const removed: string[] = [];
    const handle = controlHandler({
      service: {} as never,
      commands: {} as never,
      primaryDeviceId: () => "pc",
      forward: async () => undefined,
      remove: (id) => void removed.push(id),
      cron,
      refreshDevices: () => {},
      log: { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() },
    });
    const message = inboxMessage("c1", "", { metadata: { cron_action: "list" }, origin: "service" });
    await handle("cron_action", message, { fromService: true, fromOwnDevice: false });
    expect(cron).toHaveBeenCalledWith(message);
  });
});
