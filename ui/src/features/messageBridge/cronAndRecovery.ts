// The bridge's timed side jobs and cron requests: the cron poll of the gateway's cron tool
// (pushing a notice per new run), the answer to a cron request, the crash recovery once
// after start-up, and the token push every 4 hours. The texts for the phone are the
// product's own; keep them as they are.
//
// No native command answers `invoke_gateway_tool`: the first poll gets "Command
// invoke_gateway_tool not found" and switches polling off, and cron requests are answered
// {cron_action, error} with that text.
import type { ServerDevice } from "../deviceRegistration/types";
import type { Logger } from "../../lib/logger/logger";
import { errorText } from "../../lib/errors/errorText";
import type { SendResult } from "./forward/types";
import { sealFor, type InboxMessage, type KeyPair } from "./inbound";
import type { FileKeys } from "./media/types";
import type { GatewayEndpoint } from "./routing";

export const CRON_FIRST_POLL_MS = 5000;
export const CRON_POLL_MS = 60000;
export const RECOVERY_DELAY_MS = 15000;
export const TOKEN_PUSH_MS = 4 * 60 * 60 * 1000;

export interface SideTaskDeps {
  commands: {
    invokeGatewayTool: (args: { port: number; tool: string; action: string; args: string }) => Promise<unknown>;
    readTaskProgress: () => Promise<string | null | undefined>;
    sendToGateway: (args: { port: number; messages: string; gatewayToken: string | null; sessionKey: string }) => Promise<SendResult>;
    initializeDrumvaleConfig: (kestrunToken: string) => Promise<unknown>;
  };
  sendDeviceMessage: (target: string, content: unknown, type: string, metadata: unknown, from?: string) => Promise<unknown>;
  respond: (messageId: string, content: string, type?: string, target?: string, responding?: string) => Promise<unknown>;
  remove: (messageId: string) => void;
  token: () => string | null;
  inboxDeviceIds: () => string[];
  knownDevices: () => ServerDevice[];
  primaryDeviceId: () => string | null;
  gatewayEndpointFor: (deviceId: string) => GatewayEndpoint;
  keyPair: () => KeyPair | null;
  walletSessionKey: () => string;
  systemPrompt: () => string;
  recoveryPrompt: (progress: string) => string;
  processReplyFiles: (text: string, keys: FileKeys | null) => Promise<string>;
  log: Logger;
}

interface CronJob {
  id?: string;
  name?: string;
  state?: { lastRunAtMs?: number; lastStatus?: string; lastDurationMs?: number; lastError?: string };
}

const jobsOf = (answer: unknown): CronJob[] => {
  const list = Array.isArray(answer) ? answer : (answer as { jobs?: unknown } | null)?.jobs;
  return Array.isArray(list) ? (list as CronJob[]).filter((j) => j && typeof j === "object") : [];
};

const parsed = (text: unknown): unknown => {
  if (typeof text !== "string") return text ?? null;
  if (text.trim() === "") return null;
  return JSON.parse(text);
};

export function cronRunNotice(job: CronJob): { text: string; metadata: Record<string, unknown> } {
  const status = job.state?.lastStatus || "ok";
  const duration = job.state?.lastDurationMs || 0;
  const text = `定时任务「${job.name ?? ""}」已执行 ${status === "ok" ? "✓" : "✗"}${duration ? ` | 耗时 ${(duration / 1000).toFixed(1)}s` : ""}`;
  const metadata = {
    cron_execution: true,
    job_id: job.id,
    job_name: job.name,
    status,
    summary: job.state?.lastError || "",
    duration_ms: duration,
    error: status === "error" ? job.state?.lastError || "执行失败" : null,
  };
  return { text, metadata };
}

export class SideTasks {
  private polling = true;
  private readonly lastRuns = new Map<string, number>();
  private recoveryScheduled = false;
  private readonly timers: Array<ReturnType<typeof setTimeout>> = [];

  constructor(private readonly deps: SideTaskDeps) {}

  start(): void {
    this.timers.push(setTimeout(() => void this.pollCron(), CRON_FIRST_POLL_MS));
    this.timers.push(setInterval(() => void this.pollCron(), CRON_POLL_MS));
    this.timers.push(setInterval(() => void this.pushToken(), TOKEN_PUSH_MS));
  }

  stop(): void {
    this.timers.splice(0).forEach((t) => clearTimeout(t)); // intervals share the timer ids
  }

  get cronPolling(): boolean {
    return this.polling;
  }

  // A pushed message, sealed for a device with a key; nothing goes when sealing fails.
  private async push(device: ServerDevice, text: string, metadata: Record<string, unknown>, from?: string): Promise<void> {
    const out = sealFor(text, device, this.deps.keyPair());
    if (!out) throw new Error("Sealing impossible, nothing sent");
    await this.deps.sendDeviceMessage(device.id, out.content, "text", { ...metadata, ...out.metadata }, from);
  }

  async handleCronRequest(message: InboxMessage): Promise<void> {
    const device = message.receivedOnDeviceId || this.deps.primaryDeviceId();
    if (!device) return;
    const action = String(message.metadata?.cron_action ?? "");
    const args = message.metadata?.cron_args ?? {};
    let answer: Record<string, unknown>;
    try {
      const port = this.deps.gatewayEndpointFor(device).port;
      const data = await this.deps.commands.invokeGatewayTool({ port, tool: "cron_tool", action, args: JSON.stringify(args) });
      answer = { cron_action: action, data: parsed(data) };
    } catch (error) {
      answer = { cron_action: action, error: errorText(error) };
    }
    await this.deps.respond(message.id, JSON.stringify(answer), "text", message.from_device_id, device).catch(() => undefined);
    this.deps.remove(message.id);
  }

  async pollCron(): Promise<void> {
    if (!this.polling || !this.deps.token()) return;
    for (const device of this.deps.inboxDeviceIds()) {
      let answer: unknown;
      try {
        const port = this.deps.gatewayEndpointFor(device).port;
        answer = parsed(await this.deps.commands.invokeGatewayTool({ port, tool: "cron_tool", action: "list", args: JSON.stringify({ includeDisabled: false }) }));
      } catch (error) {
        const text = errorText(error);
        if (/not found|not_found/.test(text)) {
          this.deps.log.warn("[Cron] invoke_gateway_tool command not available, disabling cron polling");
          this.polling = false;
          return;
        }
        this.deps.log.debug("[Cron] Poll failed", { device, error: text });
        continue;
      }
      if (!answer) continue;
      for (const job of jobsOf(answer)) await this.noticeRun(device, job);
    }
  }

  private async noticeRun(device: string, job: CronJob): Promise<void> {
    const at = job.state?.lastRunAtMs;
    if (typeof at !== "number") return;
    const key = `${device}:${job.id}`;
    const seen = this.lastRuns.get(key);
    this.lastRuns.set(key, at);
    if (seen === undefined || at <= seen) return;
    const { text, metadata } = cronRunNotice(job);
    const primary = this.deps.primaryDeviceId();
    for (const target of this.deps.knownDevices()) {
      if (target.id === primary || target.id === device) continue;
      await this.push(target, text, metadata).catch((e) => this.deps.log.warn("[Cron] Failed to push run notice", { target: target.id, error: errorText(e) }));
    }
  }

  // Once per bridge life, 15 s after the known devices were first filled with a session.
  scheduleRecovery(): void {
    if (this.recoveryScheduled || !this.deps.token()) return;
    this.recoveryScheduled = true;
    this.timers.push(setTimeout(() => void this.attemptTaskRecovery(), RECOVERY_DELAY_MS));
  }

  async attemptTaskRecovery(): Promise<void> {
    const { deps } = this;
    try {
      const progress = await deps.commands.readTaskProgress();
      if (!progress) return;
      deps.log.info("[CrashRecovery] Found _task.md, attempting task recovery");
      const primary = deps.primaryDeviceId();
      if (!primary) return;
      const endpoint = deps.gatewayEndpointFor(primary);
      const messages = JSON.stringify([
        { role: "system", content: deps.systemPrompt() },
        { role: "user", content: deps.recoveryPrompt(progress) },
      ]);
      const result = await deps.commands.sendToGateway({ port: endpoint.port, messages, gatewayToken: endpoint.token ?? null, sessionKey: deps.walletSessionKey() });
      if (!result.success || !result.response) {
        deps.log.warn("[CrashRecovery] Gateway returned error or no response");
        return;
      }
      const targets = deps.knownDevices().filter((d) => d.id !== primary);
      const text = await this.recoveryText(result.response, targets);
      for (const target of targets) {
        await this.push(target, text, { task_recovery: true }, primary).catch((e) => deps.log.warn("[CrashRecovery] Failed to send recovery result", { error: errorText(e) }));
      }
    } catch (error) {
      deps.log.error("[CrashRecovery] Recovery attempt failed", { error: errorText(error) });
    }
  }

  // Files sealed for the first other device when it has a key; files are withheld when a
  // device with a key would otherwise get links to plain uploads.
  private async recoveryText(reply: string, targets: ServerDevice[]): Promise<string> {
    const first = targets[0]?.encryption_public_key;
    const pair = this.deps.keyPair();
    let keys: FileKeys | null = null;
    if (first) {
      if (!pair) return reply;
      keys = { recipientPublicKey: first, senderSecretKey: pair.secretKey };
    } else if (targets.some((t) => t.encryption_public_key)) {
      return reply;
    }
    return this.deps.processReplyFiles(reply, keys).catch(() => reply);
  }

  async pushToken(): Promise<void> {
    const token = this.deps.token();
    if (!token) return;
    try {
      await this.deps.commands.initializeDrumvaleConfig(token);
      this.deps.log.info("[TokenRefresh] Updated Kestrun token in Drumvale config");
    } catch (error) {
      this.deps.log.debug("[TokenRefresh] Failed to update token", { error: errorText(error) });
    }
  }
}
