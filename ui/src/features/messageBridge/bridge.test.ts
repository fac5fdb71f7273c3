import nacl from "tweetnacl";
import { describe, expect, it } from "vitest";
import { encodeBase64 } from "../account/boxKeys";
import type { ServerDevice } from "../deviceRegistration/types";
import { MessageBridge, type BridgeDeps } from "./bridge";
import { decryptMessage, encryptMessage } from "./boxMessages";
import { BridgeMemory, volatileMemoryStore, type MemoryStore } from "./bridgeMemory";
import type { Frame } from "./frames";
import type { KeyPair, ServiceMessage } from "./inbound";

const pair = (): KeyPair => {
  const p = nacl.box.keyPair();
  return { publicKey: encodeBase64(p.publicKey), secretKey: encodeBase64(p.secretKey) };
};
const panel = pair();
const phoneKeys = pair();
const devices: ServerDevice[] = [
  { id: "pc", device_type: "desktop", encryption_public_key: panel.publicKey },
  { id: "phone", device_type: "mobile", encryption_public_key: phoneKeys.publicKey },
];
const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };

function world(pending: ServiceMessage[] = [], signedIn?: () => boolean, listed: ServerDevice[] = devices, store?: MemoryStore) {
  const frames: Array<[string, Omit<Frame, "type" | "ts">]> = [];
  const targets: string[] = [];
  const forwarded: string[] = [];
  const responses: unknown[][] = [];
  const asked: string[] = [];
  const deps: BridgeDeps = {
    service: {
      getMyDevices: async () => (asked.push("devices"), { devices: [...listed] }),
      getPendingMessages: async () => ({ messages: pending }),
      respondToMessage: async (...args) => void responses.push(args),
    },
    keyPair: () => panel,
    deviceIds: () => ["pc"],
    primaryDeviceId: () => "pc",
    panelDeviceId: () => "pc",
    sessionKeyOf: (m) => `k:${m.from_device_id}`,
    readConversation: async () => [{ id: "a", type: "user", content: "earlier", created_at: "t" }],
    sendFrame: (type, fields) => (frames.push([type, fields]), true),
    updateTargets: async (t) => void targets.push(t),
    handlers: { control: async () => {}, forward: async (m) => void forwarded.push(m.decryptedContent) },
    log: quiet,
    signedIn,
    memory: store ? new BridgeMemory(store, Date.now) : undefined,
  };
  return { bridge: new MessageBridge(deps), frames, targets, forwarded, responses, asked };
}

const sealedText = (text: string): ServiceMessage => ({
  id: "m1", from_device_id: "phone", message_type: "text", metadata: { encrypted: true },
  content: JSON.stringify(encryptMessage(text, panel.publicKey, phoneKeys.secretKey)),
});

describe("MessageBridge", () => {
  it("dispatches a message once when it comes on the socket and through a poll", async () => {
    const w = world([sealedText("hello")]);
    await w.bridge.fetchKnownDevices();
    await w.bridge.handleFrame({ type: "new_message", device_id: "pc", payload: { message: sealedText("hello") } });
    await w.bridge.poll(() => true);
    expect(w.forwarded).toEqual(["hello"]);
  });

  it("fetches a cut message whole before adding it", async () => {
    const w = world([sealedText("the whole text")]);
    await w.bridge.fetchKnownDevices();
    await w.bridge.handleFrame({ type: "new_message", device_id: "pc", payload: { message: { ...sealedText("cut"), metadata: { encrypted: true, content_truncated: true } } } });
    expect(w.forwarded).toEqual(["the whole text"]);
  });

  it("answers a phone's sync request sealed for it and refuses an unknown device", async () => {
    const w = world();
    await w.bridge.fetchKnownDevices();
    await w.bridge.handleFrame({ type: "sync_request", device_id: "pc", payload: { request_id: "r1", from_device_id: "phone" } });
    await w.bridge.handleFrame({ type: "sync_request", device_id: "pc", payload: { request_id: "r2", from_device_id: "elsewhere" } });
    const [first, second] = w.frames.map(([, f]) => f.payload as { messages: Array<{ content: string; encrypted: boolean }>; error?: string });
    expect(decryptMessage(first.messages[0].content, panel.publicKey, phoneKeys.secretKey)).toBe("earlier");
    expect(first.messages[0].encrypted).toBe(true);
    expect(second).toEqual({ request_id: "r2", messages: [], has_more: false, error: "Sync not allowed for this device" });
  });

  it("sends the routing targets once per change of the phones", async () => {
    const w = world();
    await w.bridge.fetchKnownDevices();
    await w.bridge.fetchKnownDevices();
    expect(w.targets).toEqual([JSON.stringify([{ deviceId: "phone", publicKey: phoneKeys.publicKey }])]);
  });

  it("asks for the known devices only while signed in", async () => {
    let signedIn = false;
    const w = world([], () => signedIn);
    await w.bridge.fetchKnownDevices();
    expect([w.asked, w.bridge.known.size]).toEqual([[], 0]);
    signedIn = true;
    await w.bridge.fetchKnownDevices();
    expect([w.asked, w.bridge.known.size]).toEqual([["devices"], 2]);
  });

  it("looks at a dropped message again only once the known devices changed", async () => {
    const listed = devices.slice(0, 1);
    const w = world([sealedText("from a phone not yet listed")], undefined, listed);
    await w.bridge.fetchKnownDevices();
    for (let i = 0; i < 3; i++) await w.bridge.poll(() => true);
    // One refresh for the unknown sender, then the message is not looked at again.
    expect([w.asked.length, w.forwarded]).toEqual([2, []]);
    listed.push(devices[1]);
    await w.bridge.fetchKnownDevices();
    await w.bridge.poll(() => true);
    expect(w.forwarded).toEqual(["from a phone not yet listed"]);
  });

  it("after a reload, neither a processed message nor its sealed content under a new id is forwarded again", async () => {
    const store = volatileMemoryStore();
    const original = sealedText("run the backup script");
    const before = world([original], undefined, devices, store);
    await before.bridge.fetchKnownDevices();
    await before.bridge.poll(() => true);
    expect(before.forwarded).toEqual(["run the backup script"]);
    const after = world([original, { ...original, id: "m2" }, { ...sealedText("a new one"), id: "m3" }], undefined, devices, store);
    await after.bridge.fetchKnownDevices();
    await after.bridge.poll(() => true);
    expect(after.forwarded).toEqual(["a new one"]);
    expect(after.bridge.inbox.map((m) => m.id)).toEqual(["m3"]);
  });

  it("responds sealed to a phone with a key, and sends nothing to an unknown target", async () => {
    const w = world();
    await w.bridge.fetchKnownDevices();
    await w.bridge.respond("m1", "answer", "text", "phone");
    const [from, id, content, , metadata] = w.responses[0] as [string, string, string, string, unknown];
    expect([from, id, metadata]).toEqual(["pc", "m1", { encrypted: true }]);
    expect(decryptMessage(content, panel.publicKey, phoneKeys.secretKey)).toBe("answer");
    expect(await w.bridge.respond("m2", "answer", "text", "ghost")).toBeNull();
    expect(w.responses).toHaveLength(1);
  });
});
