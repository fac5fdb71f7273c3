// The forward and the side jobs of the running bridge, put together from the page's real
// parts: the service client, the native commands and events, the conversation store and the
// content processors.
import api from "../../account/service/api";
import { notifyPointsChanged } from "../../account/points/points";
import { apiBase } from "../../account/service/pageSettings";
import { getToken } from "../../account/service/token";
import { loadWallet } from "../../account/wallet";
import { currentRegistrations } from "../../deviceRegistration/registrations";
import type { ServerDevice } from "../../deviceRegistration/types";
import { writeWorkspaceTextFile } from "../../employees/employeeCommands";
import { isGatewayPortAlive } from "../../gateway/gatewayCommands";
import { invokeCommand, listenEvent } from "../../../lib/hostBridge/hostBridge";
import { getHomeDir } from "../../../lib/hostBridge/hostCommands";
import type { Logger } from "../../../lib/logger/logger";
import { useAppStore } from "../../../store/appStore";
import { SideTasks } from "../cronAndRecovery";
import type { Frame } from "../frames";
import type { InboxMessage, KeyPair } from "../inbound";
import { shrinkImage } from "../media/imageShrink";
import { hasMediaAttachments, shortenMediaMarkers } from "../media/mediaMarkers";
import { processMediaInContent, type MediaDeps } from "../media/mediaProcessor";
import { processResponseFiles, type ReplyFileDeps } from "../media/responseFiles";
import type { Fetcher, ServiceHttp } from "../media/serviceRequests";
import type { FileKeys } from "../media/types";
import { recoveryPrompt, smartAck, systemPrompt } from "../prompts";
import { gatewayEndpointFor, walletSessionKey } from "../routing";
import type { ConversationEntry } from "../conversationStore";
import { Forwarder } from "./forwarder";
import { gatewayMessageQueue } from "./messageQueue";
import { forwardText, forwardToGateway } from "./plainForward";
import { QueueFlusher } from "./queueFlush";
import { forwardToGatewayStreaming } from "./streamingForward";
import { forwardWaits } from "./waits";
import type { ForwardCommands, SendResult } from "./types";

// What the running bridge gives the forward.
export interface BridgeSide {
  respond: (messageId: string, content: string, type?: string, target?: string, responding?: string) => Promise<unknown>;
  remove: (messageId: string) => void;
  known: () => ReadonlyMap<string, ServerDevice>;
  keyPair: () => KeyPair | null;
  sessionKeyOf: (message: InboxMessage) => string;
  primaryDeviceId: () => string | null;
  inboxDeviceIds: () => string[];
  socketConnected: () => boolean;
  sendFrame: (type: string, fields: Omit<Frame, "type" | "ts">) => boolean;
  taskStarted: (messageId: string, sessionKey: string) => void;
  taskEnded: (messageId: string) => void;
  appendMessage: (deviceId: string, entry: ConversationEntry) => Promise<unknown>;
  // The bridge's memory of opened nonces (`BridgeMemory.rememberNonce`), for inbound files.
  rememberNonce: (nonce: string, messageId: string) => string | null;
  log: Logger;
}

const hostFetch = (): Fetcher | undefined => {
  const host = window.__KESTRUN_HOST__ as { http?: { fetch?: Fetcher } } | undefined;
  return host?.http?.fetch?.bind(host.http);
};

export const serviceHttp: ServiceHttp = { token: getToken, apiBase, hostFetch, pageFetch: (url, init) => fetch(url, init) };

// A device message through the service client (looked up at each call).
const sendDeviceMessage = (target: string, content: unknown, type: string, metadata: unknown, from?: string) =>
  api.sendDeviceMessage(target, content, type, metadata, from);

const sendResult = (answer: unknown): SendResult => (answer && typeof answer === "object" ? (answer as SendResult) : { success: false, error: null });

const commands: ForwardCommands = {
  saveActiveMsgMeta: (data) => invokeCommand("save_active_msg_meta", { data }),
  clearActiveMsgMeta: () => invokeCommand("clear_active_msg_meta"),
  createTaskWorkspace: async (taskId) => (await invokeCommand("create_task_workspace", { taskId })) ?? null,
  sendToGatewayStream: async ({ gatewayToken, ...args }) => sendResult(await invokeCommand("send_to_gateway_stream", { ...args, ...(gatewayToken ? { gatewayToken } : {}) })),
  sendToGateway: async ({ gatewayToken, ...args }) => sendResult(await invokeCommand("send_to_gateway", { ...args, ...(gatewayToken ? { gatewayToken } : {}) })),
  isGatewayPortAlive,
  listen: (event, handler) => listenEvent(event, (e) => handler((e.payload ?? {}) as never)),
};

export function replyFileDeps(log: Logger): ReplyFileDeps {
  return {
    http: serviceHttp,
    now: Date.now,
    log,
    commands: {
      getHomeDir,
      readWorkspaceFile: async (filePath) => (await invokeCommand("read_workspace_file", { filePath }))!,
      listWorkspaceFiles: async (dirPath) => (await invokeCommand("list_workspace_files", { dirPath })) ?? [],
      writeWorkspaceTextFile,
      zipWorkspaceFiles: async (filePaths, zipFilename) => (await invokeCommand("zip_workspace_files", { filePaths, zipFilename }))!,
    },
  };
}

function mediaDeps(side: BridgeSide): MediaDeps {
  return {
    http: serviceHttp,
    shrinkImage,
    rememberNonce: side.rememberNonce,
    log: side.log,
    commands: {
      saveMediaToWorkspace: async (dataBase64, filename) => String((await invokeCommand("save_media_to_workspace", { dataBase64, filename })) ?? ""),
      extractDocumentText: async (dataBase64, filename, mimeType) => (await invokeCommand("extract_document_text", { dataBase64, filename, mimeType })) ?? { text: "" },
    },
  };
}

type Endpoint = (deviceId: string) => ReturnType<typeof gatewayEndpointFor>;
type ReplyFiles = (text: string, keys: FileKeys | null) => ReturnType<typeof processResponseFiles>;

// The forward of text messages over the bridge, the service, the host and the page's content
// jobs (media, reply files, prompts).
function createForwarder(side: BridgeSide, endpoint: Endpoint, processReplyFiles: ReplyFiles): Forwarder {
  const media = mediaDeps(side);
  return new Forwarder({
    bridge: {
      respond: side.respond,
      remove: side.remove,
      primaryDeviceId: side.primaryDeviceId,
      knownDevice: (id) => side.known().get(id),
      keyPair: side.keyPair,
      sessionKeyOf: side.sessionKeyOf,
      gatewayEndpointFor: endpoint,
      gatewayKnownDown: () => useAppStore.getState().gatewayStatus?.running === false,
      socketConnected: side.socketConnected,
      sendFrame: side.sendFrame,
      taskStarted: side.taskStarted,
      taskEnded: side.taskEnded,
    },
    service: {
      sendDeviceMessage,
      markMessageStreaming: (device, msg, encrypted, header) => api.markMessageStreaming(device, msg, encrypted, header),
      pushStreamChunksBatch: api.pushStreamChunksBatch,
      pushStreamChunk: api.pushStreamChunk,
    },
    commands,
    content: {
      hasMedia: hasMediaAttachments,
      shorten: shortenMediaMarkers,
      processMedia: (text, source) => processMediaInContent(text, source, media),
      processReplyFiles,
      smartAck: (text) => smartAck(text),
      systemPrompt: (folder) => systemPrompt(folder),
      appendMessage: side.appendMessage,
    },
    queue: gatewayMessageQueue(),
    pointsChanged: notifyPointsChanged,
    now: Date.now,
    log: side.log,
    waits: forwardWaits(),
  });
}

// The side jobs: cron requests and polls, the crash recovery, the token push.
function createSideTasks(side: BridgeSide, endpoint: Endpoint, processReplyFiles: ReplyFiles): SideTasks {
  return new SideTasks({
    commands: {
      invokeGatewayTool: (args) => invokeCommand("invoke_gateway_tool", args),
      readTaskProgress: async () => (await invokeCommand("read_task_progress")) ?? null,
      sendToGateway: commands.sendToGateway,
      initializeDrumvaleConfig: (kestrunToken) => invokeCommand("initialize_drumvale_config", { kestrunToken }),
    },
    sendDeviceMessage,
    respond: side.respond,
    remove: side.remove,
    token: getToken,
    inboxDeviceIds: side.inboxDeviceIds,
    knownDevices: () => [...side.known().values()],
    primaryDeviceId: side.primaryDeviceId,
    gatewayEndpointFor: endpoint,
    keyPair: side.keyPair,
    walletSessionKey: () => walletSessionKey(loadWallet()?.address ?? null),
    systemPrompt: () => systemPrompt(),
    recoveryPrompt,
    processReplyFiles,
    log: side.log,
  });
}

export function createForwarding(side: BridgeSide) {
  const replyFiles = replyFileDeps(side.log);
  const endpoint: Endpoint = (deviceId) => gatewayEndpointFor(deviceId, currentRegistrations());
  const processReplyFiles: ReplyFiles = (text, keys) => processResponseFiles(text, keys, replyFiles);
  const forwarder = createForwarder(side, endpoint, processReplyFiles);
  const flusher = new QueueFlusher(forwarder);
  forwarder.onQueued = () => flusher.watch();
  const sideTasks = createSideTasks(side, endpoint, processReplyFiles);

  const streaming = (m: InboxMessage) => forwardToGatewayStreaming(forwarder, m);
  return {
    forwarder,
    sideTasks,
    // The dispatch's forward of a text message.
    forwardText: (m: InboxMessage) => forwardText(forwarder, m, streaming),
    // The role set-up's two forwards; a failed plain one ends the message's task.
    forwardStreaming: streaming,
    forwardPlain: (m: InboxMessage) =>
      forwardToGateway(forwarder, m).catch((e) => {
        forwarder.endTask(m.id, { cleanup: true });
        throw e;
      }),
    handleCronRequest: (m: InboxMessage) => sideTasks.handleCronRequest(m),
    // The account signed in changed (`address`, or none).
    accountChanged: (address: string | null) => gatewayMessageQueue().keepAccount(address),
    start: () => {
      forwarder.start();
      sideTasks.start();
    },
    stop: () => {
      forwarder.stop();
      flusher.stop();
      sideTasks.stop();
    },
  };
}

export type Forwarding = ReturnType<typeof createForwarding>;
