// What the forward works with: the active task of a streamed message, and everything it
// reaches outside (the bridge, the service, the native commands, content processors),
// injected so tests drive it with fakes and fake timers.
import type { ServerDevice } from "../../deviceRegistration/types";
import type { Logger } from "../../../lib/logger/logger";
import type { ConversationEntry } from "../conversationStore";
import type { Frame } from "../frames";
import type { InboxMessage, KeyPair } from "../inbound";
import type { GatewayEndpoint } from "../routing";
import type { FileKeys, MediaSource } from "../media/types";
import type { GatewayMessageQueue } from "./messageQueue";
import type { StreamHeader } from "./streamSealing";

export interface ActiveTask {
  msgId: string;
  sessionKey: string;
  startedAt: number;
  lastActivityAt: number;
  status: "streaming" | "background";
  fromDeviceId: string;
  respondingDeviceId: string;
  // Removes the listeners, stops the chunk timer and flushes the chunk buffer.
  cleanup: () => void;
}

export interface SendResult {
  success: boolean;
  response?: string | null;
  error?: string | null;
}

export interface StreamEvent {
  message_id?: string;
  chunk?: string;
  done?: boolean;
  error?: string | null;
}

export interface ForwardService {
  sendDeviceMessage: (target: string, content: unknown, type: string, metadata: unknown, from: string) => Promise<unknown>;
  markMessageStreaming: (device: string, msg: string, encrypted: boolean, header?: StreamHeader) => Promise<unknown>;
  pushStreamChunksBatch: (device: string, msg: string, chunks: unknown[]) => Promise<unknown>;
  pushStreamChunk: (device: string, msg: string, chunk: string, done: boolean, encrypted: boolean, seq: number) => Promise<unknown>;
}

export interface ChatArgs {
  port: number;
  messages: string;
  gatewayToken: string | null;
  sessionKey: string;
}

export interface ForwardCommands {
  saveActiveMsgMeta: (data: string) => Promise<unknown>;
  clearActiveMsgMeta: () => Promise<unknown>;
  createTaskWorkspace: (taskId: string) => Promise<string | null | undefined>;
  sendToGatewayStream: (args: ChatArgs & { messageId: string }) => Promise<SendResult>;
  sendToGateway: (args: ChatArgs) => Promise<SendResult>;
  isGatewayPortAlive: () => Promise<boolean>;
  listen: (event: string, handler: (payload: StreamEvent) => void) => Promise<() => void>;
}

// The bridge's side: the inbox, answers, devices, keys and the busy conversations.
export interface ForwardBridge {
  respond: (messageId: string, content: string, type?: string, target?: string, responding?: string) => Promise<unknown>;
  remove: (messageId: string) => void;
  primaryDeviceId: () => string | null;
  knownDevice: (id: string) => ServerDevice | undefined;
  keyPair: () => KeyPair | null;
  sessionKeyOf: (message: InboxMessage) => string;
  gatewayEndpointFor: (deviceId: string) => GatewayEndpoint;
  // The store's gateway status says the gateway is not running.
  gatewayKnownDown: () => boolean;
  socketConnected: () => boolean;
  sendFrame: (type: string, fields: Omit<Frame, "type" | "ts">) => boolean;
  // A streamed message holds its conversation from start to end; the end moves the
  // processed counter so waiting messages are dispatched.
  taskStarted: (messageId: string, sessionKey: string) => void;
  taskEnded: (messageId: string) => void;
}

export interface ForwardContent {
  hasMedia: (text: string) => boolean;
  shorten: (text: string) => string;
  processMedia: (text: string, source: MediaSource) => Promise<string>;
  processReplyFiles: (text: string, keys: FileKeys | null) => Promise<string>;
  smartAck: (text: string) => Promise<string | null>;
  systemPrompt: (taskFolder?: string) => string;
  appendMessage: (deviceId: string, entry: ConversationEntry) => Promise<unknown>;
}

// The two waits the page settings may shorten (see waits.ts).
export interface ForwardWaits {
  // The first content's wait before the acknowledgement and the background switch.
  firstContentMs: number;
  // The gateway probe while queued messages wait.
  queueProbeMs: number;
}

export interface ForwardDeps {
  bridge: ForwardBridge;
  service: ForwardService;
  commands: ForwardCommands;
  content: ForwardContent;
  queue: GatewayMessageQueue;
  pointsChanged: () => void;
  now: () => number;
  log: Logger;
  // The compiled waits when absent.
  waits?: ForwardWaits;
}

export const CHUNK_EVENT = "gateway-stream-chunk";
export const PING_EVENT = "gateway-stream-ping";

export const FIRST_CONTENT_WAIT_MS = 30000;
export const TOOL_WAIT_MS = 60000;
export const BACKGROUND_IDLE_LIMIT_MS = 330000;
export const SWEEP_INTERVAL_MS = 30000;
export const QUEUE_PROBE_MS = 5000;
// A stream answered with success before its final event arrived gets this long for it.
export const FINAL_EVENT_GRACE_MS = 1000;
