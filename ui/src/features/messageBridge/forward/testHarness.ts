// A scripted world for the forward's tests: the bridge, the service, the commands and their
// events, with every call recorded. Used with fake timers.
import nacl from "tweetnacl";
import { vi } from "vitest";
import { encodeBase64 } from "../../account/boxKeys";
import type { ServerDevice } from "../../deviceRegistration/types";
import { decryptMessage } from "../boxMessages";
import type { InboxMessage, KeyPair } from "../inbound";
import { Forwarder } from "./forwarder";
import { GatewayMessageQueue } from "./messageQueue";
import type { ForwardDeps, ForwardWaits, SendResult, StreamEvent } from "./types";

export const newPair = (): KeyPair => {
  const p = nacl.box.keyPair();
  return { publicKey: encodeBase64(p.publicKey), secretKey: encodeBase64(p.secretKey) };
};

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

export interface WorldOptions {
  phoneKey?: string | null; // the phone's published key; null = none
  panelPair?: KeyPair | null;
  gatewayDown?: boolean;
  socket?: boolean;
  respondFails?: (content: string) => string | null; // an error text, or null to succeed
  waits?: ForwardWaits;
}

export function makeWorld(opts: WorldOptions = {}) {
  const phone: ServerDevice = { id: "phone", device_type: "mobile", encryption_public_key: opts.phoneKey ?? null };
  const listeners = new Map<string, Set<(p: StreamEvent) => void>>();
  const calls: Array<{ name: string; args: unknown[] }> = [];
  const record = (name: string) => (...args: unknown[]) => void calls.push({ name, args });
  const streams: Array<{ args: unknown; reply: Deferred<SendResult> }> = [];
  const plains: Array<{ args: unknown; reply: Deferred<SendResult> }> = [];
  const ended: string[] = [];
  const log = { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() };
  let alive = false;
  const deps: ForwardDeps = {
    bridge: {
      respond: async (id, content, type, target, responding) => {
        calls.push({ name: "respond", args: [id, content, type, target, responding] });
        const failure = opts.respondFails?.(content);
        if (failure) throw new Error(failure);
        return {};
      },
      remove: record("remove"),
      primaryDeviceId: () => "pc",
      knownDevice: (id) => (id === phone.id ? phone : undefined),
      keyPair: () => (opts.panelPair === undefined ? null : opts.panelPair),
      sessionKeyOf: (m) => `agent:main:kestrun:direct:${m.from_device_id}`,
      gatewayEndpointFor: () => ({ port: 18789, token: "gw" }),
      gatewayKnownDown: () => opts.gatewayDown === true,
      socketConnected: () => opts.socket === true,
      sendFrame: (type, fields) => (opts.socket ? (calls.push({ name: `frame:${type}`, args: [fields] }), true) : false),
      taskStarted: record("taskStarted"),
      taskEnded: (id) => void ended.push(id),
    },
    service: {
      sendDeviceMessage: async (...args) => void calls.push({ name: "sendDeviceMessage", args }),
      markMessageStreaming: async (...args) => void calls.push({ name: "markMessageStreaming", args }),
      pushStreamChunksBatch: async (...args) => void calls.push({ name: "pushStreamChunksBatch", args }),
      pushStreamChunk: async (...args) => void calls.push({ name: "pushStreamChunk", args }),
    },
    commands: {
      saveActiveMsgMeta: async (...args) => void calls.push({ name: "saveActiveMsgMeta", args }),
      clearActiveMsgMeta: async () => void calls.push({ name: "clearActiveMsgMeta", args: [] }),
      createTaskWorkspace: async (taskId) => `/home/u/.drumvale/workspace/from-ai/task-${taskId}`,
      sendToGatewayStream: (args) => {
        const reply = deferred<SendResult>();
        streams.push({ args, reply });
        return reply.promise;
      },
      sendToGateway: (args) => {
        const reply = deferred<SendResult>();
        plains.push({ args, reply });
        return reply.promise;
      },
      isGatewayPortAlive: async () => alive,
      listen: async (event, handler) => {
        const set = listeners.get(event) ?? new Set();
        set.add(handler);
        listeners.set(event, set);
        return () => set.delete(handler);
      },
    },
    content: {
      hasMedia: (t) => t.includes("[media attached"),
      shorten: (t) => t,
      processMedia: async (t) => `media:${t}`,
      processReplyFiles: async (t) => t,
      smartAck: async () => null,
      systemPrompt: (folder) => (folder ? `prompt+${folder}` : "prompt"),
      appendMessage: async (device, entry) => void calls.push({ name: "store", args: [device, entry] }),
    },
    queue: new GatewayMessageQueue(() => Date.now()),
    pointsChanged: record("pointsChanged"),
    now: () => Date.now(),
    log,
    waits: opts.waits,
  };
  const forwarder = new Forwarder(deps);
  const emit = (event: string, payload: StreamEvent) => listeners.get(event)?.forEach((h) => h(payload));
  const named = (name: string) => calls.filter((c) => c.name === name);
  return {
    deps,
    forwarder,
    calls,
    named,
    streams,
    plains,
    ended,
    log,
    listenerCount: () => [...listeners.values()].reduce((n, s) => n + s.size, 0),
    setAlive: (v: boolean) => (alive = v),
    chunk: (id: string, chunk: string, done = false, error?: string) => emit("gateway-stream-chunk", { message_id: id, chunk, done, ...(error ? { error } : {}) }),
    ping: (id: string, chunk: string) => emit("gateway-stream-ping", { message_id: id, chunk }),
    // The texts given to respond (the bridge seals them).
    responses: () => named("respond").map((c) => String(c.args[1])),
    openPushed: (phoneSecret: string, panelPublic: string) =>
      named("sendDeviceMessage").map((c) => ({ text: decryptMessage(String(c.args[1]), panelPublic, phoneSecret), metadata: c.args[3] })),
  };
}

export function inboxMessage(id: string, content = "hello", extra: Partial<InboxMessage> = {}): InboxMessage {
  return { id, from_device_id: "phone", content, message_type: "text", metadata: null, receivedOnDeviceId: "pc", decryptedContent: content, decryptionFailed: false, ...extra };
}
