import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerDevice } from "../deviceRegistration/types";
import { decryptMessage } from "./boxMessages";
import { SideTasks, type SideTaskDeps } from "./cronAndRecovery";
import { newPair } from "./forward/testHarness";
import type { InboxMessage } from "./inbound";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const UNKNOWN = "Command invoke_gateway_tool not found";

function world(opts: { tool?: (action: string) => unknown; progress?: string | null; devices?: ServerDevice[]; pair?: ReturnType<typeof newPair> | null } = {}) {
  const pushed: Array<{ target: string; content: unknown; metadata: unknown; from?: string }> = [];
  const answered: Array<{ id: string; content: string }> = [];
  const tool = vi.fn(async (a: { action: string }) => (opts.tool ? opts.tool(a.action) : Promise.reject(UNKNOWN)));
  const gateway = vi.fn(async () => ({ success: true, response: "继续完成了任务" }));
  const init = vi.fn(async () => null);
  const deps: SideTaskDeps = {
    commands: { invokeGatewayTool: tool, readTaskProgress: async () => opts.progress ?? null, sendToGateway: gateway, initializeDrumvaleConfig: init },
    sendDeviceMessage: async (target, content, _type, metadata, from) => void pushed.push({ target, content, metadata, from }),
    respond: async (id, content) => void answered.push({ id, content }),
    remove: vi.fn(),
    token: () => "tok",
    inboxDeviceIds: () => ["pc", "emp"],
    knownDevices: () => opts.devices ?? [{ id: "pc", device_type: "desktop" }, { id: "phone", device_type: "mobile" }],
    primaryDeviceId: () => "pc",
    gatewayEndpointFor: () => ({ port: 18789 }),
    keyPair: () => opts.pair ?? null,
    walletSessionKey: () => "wallet-0xabcdef12",
    systemPrompt: () => "system",
    recoveryPrompt: (p) => `recover:${p}`,
    processReplyFiles: async (t) => t,
    log: { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() },
  };
  return { tasks: new SideTasks(deps), deps, pushed, answered, tool, gateway, init };
}

const cronMessage = (meta: Record<string, unknown>) =>
  ({ id: "c1", from_device_id: "phone", content: "", message_type: "text", metadata: meta, receivedOnDeviceId: "pc", decryptedContent: "", decryptionFailed: false }) as InboxMessage;

describe("cron", () => {
  it("with the tool unknown, the first poll switches polling off", async () => {
    const w = world();
    w.tasks.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.tool).toHaveBeenCalledTimes(1);
    expect(w.tasks.cronPolling).toBe(false);
    await vi.advanceTimersByTimeAsync(180000);
    expect(w.tool).toHaveBeenCalledTimes(1);
    w.tasks.stop();
  });

  it("a cron request is answered with the unknown-command error and leaves the inbox", async () => {
    const w = world();
    await w.tasks.handleCronRequest(cronMessage({ cron_action: "add", cron_args: { name: "x" } }));
    expect(w.tool).toHaveBeenCalledWith({ port: 18789, tool: "cron_tool", action: "add", args: '{"name":"x"}' });
    expect(w.answered).toEqual([{ id: "c1", content: JSON.stringify({ cron_action: "add", error: UNKNOWN }) }]);
    expect(w.deps.remove).toHaveBeenCalledWith("c1");
  });

  it("a working tool: its answer parsed into data", async () => {
    const w = world({ tool: () => '{"ok":true}' });
    await w.tasks.handleCronRequest(cronMessage({ cron_action: "list" }));
    expect(w.answered[0].content).toBe(JSON.stringify({ cron_action: "list", data: { ok: true } }));
  });

  it("a new run is pushed, sealed, to the other devices; the first sighting only records", async () => {
    const panel = newPair();
    const phone = newPair();
    let run = { lastRunAtMs: 1000, lastStatus: "ok", lastDurationMs: 2500 } as Record<string, unknown>;
    const devices = [{ id: "pc", device_type: "desktop" }, { id: "emp", device_type: "desktop" }, { id: "phone", device_type: "mobile", encryption_public_key: phone.publicKey }];
    const w = world({ tool: () => JSON.stringify({ jobs: [{ id: "j1", name: "日报", state: run }] }), devices, pair: panel });
    await w.tasks.pollCron();
    expect(w.pushed).toHaveLength(0);
    run = { lastRunAtMs: 2000, lastStatus: "error", lastError: "boom" };
    await w.tasks.pollCron();
    // polled as "pc" and as "emp": each pushes to the devices other than the primary and itself
    expect(w.pushed.map((p) => p.target)).toEqual(["emp", "phone", "phone"]);
    const toPhone = w.pushed.find((p) => p.target === "phone")!;
    expect(decryptMessage(String(toPhone.content), panel.publicKey, phone.secretKey)).toBe("定时任务「日报」已执行 ✗");
    expect(toPhone.metadata).toEqual({ cron_execution: true, job_id: "j1", job_name: "日报", status: "error", summary: "boom", duration_ms: 0, error: "boom", encrypted: true });
  });

  it("the notice text with a duration", async () => {
    let at = 1;
    const w = world({ tool: () => [{ id: "j", name: "备份", state: { lastRunAtMs: at, lastDurationMs: 2540 } }], devices: [{ id: "phone" }] });
    await w.tasks.pollCron();
    at = 2;
    await w.tasks.pollCron();
    expect(w.pushed[0].content).toBe("定时任务「备份」已执行 ✓ | 耗时 2.5s");
  });
});

describe("crash recovery", () => {
  it("runs once, with the wallet session key, and pushes the result to the other devices", async () => {
    const w = world({ progress: "step 2 of 3" });
    w.tasks.scheduleRecovery();
    w.tasks.scheduleRecovery();
    await vi.advanceTimersByTimeAsync(15000);
    w.tasks.scheduleRecovery();
    await vi.advanceTimersByTimeAsync(60000);
    expect(w.gateway).toHaveBeenCalledTimes(1);
    expect(w.gateway).toHaveBeenCalledWith({
      port: 18789,
      gatewayToken: null,
      sessionKey: "wallet-0xabcdef12",
      messages: JSON.stringify([{ role: "system", content: "system" }, { role: "user", content: "recover:step 2 of 3" }]),
    });
    expect(w.pushed).toEqual([{ target: "phone", content: "继续完成了任务", metadata: { task_recovery: true }, from: "pc" }]);
  });

  it("without a progress file nothing is sent; a phone with a key but no pair here gets nothing", async () => {
    const none = world({ progress: null });
    await none.tasks.attemptTaskRecovery();
    expect(none.gateway).not.toHaveBeenCalled();
    const keyed = world({ progress: "x", devices: [{ id: "phone", encryption_public_key: newPair().publicKey }] });
    await keyed.tasks.attemptTaskRecovery();
    expect(keyed.pushed).toEqual([]);
  });
});

describe("token push", () => {
  it("every 4 hours, the first after 4 hours", async () => {
    const w = world();
    w.tasks.start();
    await vi.advanceTimersByTimeAsync(4 * 3600 * 1000 - 1);
    expect(w.init).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(w.init).toHaveBeenCalledWith("tok");
    await vi.advanceTimersByTimeAsync(4 * 3600 * 1000);
    expect(w.init).toHaveBeenCalledTimes(2);
    w.tasks.stop();
  });
});
