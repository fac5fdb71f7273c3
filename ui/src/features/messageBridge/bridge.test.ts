import nacl from "tweetnacl";
import { describe, expect, it, vi } from "vitest";
import { decodeBase64, encodeBase64 } from "../account/boxKeys";
import type { ServerDevice } from "../deviceRegistration/types";
import { renderHook } from "@testing-library/react";
import { MessageBridge, type BridgeDeps } from "./bridge";
import { useSealedMessageWaits } from "./keyWait";
import { decryptMessage, encryptMessage } from "./boxMessages";
import { BridgeMemory, volatileMemoryStore, type MemoryStore } from "./bridgeMemory";
import type { Frame } from "./frames";
import type { KeyPair, ServiceMessage } from "./inbound";
import type { Logger } from "../../lib/logger/logger";
import { createStreamEncryptor, nonceAt } from "./forward/streamSealing";
import { encryptFileBytes } from "./media/fileEnvelope";
import { processMediaInContent, type MediaDeps } from "./media/mediaProcessor";
import { isOwnNonce } from "./ownNonces";
import { PROCESSED_MAX } from "./processedIds";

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
const lines = (into: string[]): Logger => ({ ...quiet, warn: (m: string) => void into.push(m) });

function world(pending: ServiceMessage[] = [], signedIn?: () => boolean, listed: ServerDevice[] = devices, store?: MemoryStore, log: Logger = quiet) {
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
    log,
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

  // A page whose wallet key is not unlocked yet (the credential store out of reach) could
  // neither open nor answer a sealed message: it stays pending at the service, and the first
  // poll after the unlock answers it.
  it("leaves a sealed message pending while the page holds no key, and takes it once the key is back", async () => {
    const said: string[] = [];
    const w = world([sealedText("while locked")], undefined, devices, undefined, { ...quiet, info: (m: string) => void said.push(m) });
    let key: KeyPair | null = null;
    (w.bridge as unknown as { deps: BridgeDeps }).deps.keyPair = () => key;
    await w.bridge.fetchKnownDevices();
    await w.bridge.poll(() => true);
    await w.bridge.handleFrame({ type: "new_message", device_id: "pc", payload: { message: sealedText("while locked") } });
    await w.bridge.poll(() => true);
    expect([w.forwarded, w.responses, w.bridge.processed.has("m1")]).toEqual([[], [], false]);
    expect(said.filter((l) => l.startsWith("Leaving a sealed message pending"))).toHaveLength(1);
    expect(renderHook(() => useSealedMessageWaits()).result.current).toBe(true);
    key = panel;
    await w.bridge.poll(() => true);
    expect(w.forwarded).toEqual(["while locked"]);
    expect(renderHook(() => useSealedMessageWaits()).result.current).toBe(false);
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

describe("the panel's own sealed output posted back as the phone's", () => {
  const asPhone = (id: string, content: string): ServiceMessage => ({ id, from_device_id: "phone", message_type: "text", metadata: { encrypted: true }, content });
  const envelope = (nonce: Uint8Array, box: Uint8Array) =>
    JSON.stringify({ nonce: encodeBase64(nonce), ciphertext: encodeBase64(box), senderPublicKey: phoneKeys.publicKey });

  // What the panel sent the phone: an answer, a sync answer (holding the user's old
  // command), a chunk of a sealed stream and a reply file, each as sealed message content.
  async function panelOutput(): Promise<Record<string, string>> {
    const w = world();
    await w.bridge.fetchKnownDevices();
    await w.bridge.respond("m0", "the agent's answer", "text", "phone");
    await w.bridge.handleFrame({ type: "sync_request", device_id: "pc", payload: { request_id: "r1", from_device_id: "phone" } });
    const stream = createStreamEncryptor(phoneKeys.publicKey, panel.secretKey, "s1");
    stream.encryptChunk("first piece", false);
    const chunk = stream.encryptChunk("delete the old files", false);
    const file = encryptFileBytes(new TextEncoder().encode("run cleanup.sh"), phoneKeys.publicKey, panel.secretKey);
    return {
      answer: (w.responses[0] as string[])[2],
      sync: (w.frames[0][1].payload as { messages: Array<{ content: string }> }).messages[0].content,
      chunk: envelope(nonceAt(decodeBase64(stream.header.initial_nonce), chunk.seq), decodeBase64(chunk.ciphertext)),
      file: envelope(file.slice(36, 60), file.slice(60)),
    };
  }

  it("is refused with a log line, beside the phone's own message; also after a reload", async () => {
    const output = await panelOutput();
    const reflected = Object.entries(output).map(([kind, content]) => asPhone(`back-${kind}`, content));
    const genuine = asPhone("phone-1", JSON.stringify(encryptMessage("a real question", panel.publicKey, phoneKeys.secretKey)));
    const store = volatileMemoryStore();
    for (const [round, ids] of [["first", ""], ["after a reload", "-again"]]) {
      const warned: string[] = [];
      const w = world([...reflected.map((m) => ({ ...m, id: m.id + ids })), genuine], undefined, devices, store, lines(warned));
      await w.bridge.fetchKnownDevices();
      await w.bridge.poll(() => true);
      expect([round, w.forwarded]).toEqual([round, round === "first" ? ["a real question"] : []]);
      expect(warned).toEqual(Array(4).fill("Refusing a reflected message: this panel sealed it"));
    }
  });

  it("is told apart by a mark only this panel's key makes, which a stream's counting keeps", () => {
    const secret = decodeBase64(panel.secretKey);
    const header = createStreamEncryptor(phoneKeys.publicKey, panel.secretKey, "s").header;
    const initial = decodeBase64(header.initial_nonce);
    for (const n of [0, 1, 255, 65_536, Number.MAX_SAFE_INTEGER]) expect(isOwnNonce(nacl, secret, nonceAt(initial, n))).toBe(true);
    const phoneNonce = decodeBase64(encryptMessage("x", panel.publicKey, phoneKeys.secretKey).nonce);
    expect(isOwnNonce(nacl, secret, phoneNonce)).toBe(false);
    expect(isOwnNonce(nacl, decodeBase64(pair().secretKey), initial)).toBe(false);
  });
});

describe("message ids", () => {
  it("an id over 128 characters is neither taken in nor stored, and pushes no other id out", async () => {
    const store = volatileMemoryStore();
    const kept = world([{ ...sealedText("kept"), id: "m-kept" }], undefined, devices, store);
    await kept.bridge.fetchKnownDevices();
    await kept.bridge.poll(() => true);
    const long = (i: number) => `${"x".repeat(128)}-${i}`;
    // Plain text (the phone has a key: it would go on as a decryption failure).
    const flood = Array.from({ length: PROCESSED_MAX + 1 }, (_, i): ServiceMessage => ({ id: long(i), from_device_id: "phone", message_type: "text", content: "flood" }));
    const warned: string[] = [];
    const w = world([{ ...sealedText("fits"), id: "y".repeat(128) }, ...flood], undefined, devices, store, lines(warned));
    await w.bridge.fetchKnownDevices();
    await w.bridge.poll(() => true);
    await Promise.resolve();
    expect(w.forwarded).toEqual(["fits"]);
    expect(warned).toHaveLength(PROCESSED_MAX + 1);
    expect(warned[0]).toBe("Ignoring a message whose id is too long");
    expect(w.bridge.processed.has("m-kept")).toBe(true);
    expect(store.load()).not.toContain("x".repeat(125));
  });
});

describe("no replay through a reused id", () => {
  // The service's own notices carry no sender and so no nonce; each one dispatched is one
  // more remembered id.
  const notice = (i: number): ServiceMessage => ({ id: `notice-${i}`, content: "", message_type: "text", metadata: { employee_notification: true }, origin: "service" });
  const marker = (fileId: string) => `[media attached: n.txt (text/plain) | kestrun-file://${fileId}]`;
  const refusedFile = "[document: n.txt - 处理失败]";
  const phoneFile = (text: string) => encryptFileBytes(Uint8Array.from(new TextEncoder().encode(text)), panel.publicKey, phoneKeys.secretKey);
  const sealedUnder = (id: string, text: string): ServiceMessage => ({ ...sealedText(text), id });

  // A bridge whose forward turns the message's media into text as the real one does, and
  // answers it (it leaves the inbox).
  function mediaWorld(store: MemoryStore, files: Record<string, Uint8Array>) {
    const agentTexts: string[] = [];
    const warned: string[] = [];
    const log: Logger = { ...quiet, warn: (m: string) => void warned.push(m) };
    const memory = new BridgeMemory(store, Date.now);
    const media: MediaDeps = {
      http: {
        token: () => "tok",
        apiBase: () => "http://svc.test/api/v1",
        hostFetch: () => undefined,
        pageFetch: async (url) => new Response(files[/\/files\/([^/]+)\/download$/.exec(url)?.[1] ?? ""] as BlobPart),
      },
      commands: { saveMediaToWorkspace: async () => "/h/.drumvale/workspace/from-app/n.txt", extractDocumentText: async () => ({ text: "" }) },
      shrinkImage: async (u) => u,
      rememberNonce: (nonce, id) => memory.rememberNonce(nonce, id),
      log,
    };
    const bridge: MessageBridge = new MessageBridge({
      service: { getMyDevices: async () => ({ devices }), getPendingMessages: async () => ({ messages: [] }), respondToMessage: async () => undefined },
      keyPair: () => panel,
      deviceIds: () => ["pc"],
      primaryDeviceId: () => "pc",
      panelDeviceId: () => "pc",
      sessionKeyOf: (m) => `k:${m.from_device_id}`,
      readConversation: async () => [],
      sendFrame: () => true,
      updateTargets: async () => undefined,
      handlers: {
        control: async (_kind, m) => bridge.remove(m.id),
        forward: async (m) => {
          const source = { messageId: m.id, secretKey: panel.secretKey, senderPublicKey: phoneKeys.publicKey, opened: new Set<string>() };
          agentTexts.push(await processMediaInContent(m.decryptedContent, source, media));
          bridge.remove(m.id);
        },
      },
      log,
      memory,
    });
    return { bridge, agentTexts, warned };
  }

  // The old message is dispatched and its file opened; 5,001 notices later its id is forgotten.
  async function pastTheOldId(store: MemoryStore) {
    const w = mediaWorld(store, { "f-old": phoneFile("the user's old contract") });
    await w.bridge.fetchKnownDevices();
    const old = sealedUnder("m-old", `look at this ${marker("f-old")}`);
    await w.bridge.add(old, "pc");
    await vi.waitFor(() => expect(w.agentTexts).toHaveLength(1));
    expect(w.agentTexts[0]).toContain("the user's old contract");
    await Promise.all(Array.from({ length: PROCESSED_MAX + 1 }, (_, i) => w.bridge.add(notice(i), "pc")));
    expect(w.bridge.processed.has("m-old")).toBe(false);
    return { ...w, old };
  }

  it("after 5,001 service notices push an old id out, the old file served under that id is refused", async () => {
    const w = await pastTheOldId(volatileMemoryStore());
    // The user's next message with an attachment, delivered under the old id; the service
    // serves the old file for it.
    await w.bridge.add(sealedUnder("m-old", `and this one ${marker("f-old")}`), "pc");
    await vi.waitFor(() => expect(w.agentTexts).toHaveLength(2));
    expect(w.agentTexts[1]).toBe(`and this one\n\n${refusedFile}`);
    expect(w.warned).toContain("Refusing a replayed file: it was opened before");
  });

  it("after 5,001 service notices push an old id out, the old message under that id is refused, also after a reload", async () => {
    const store = volatileMemoryStore();
    const w = await pastTheOldId(store);
    await w.bridge.add(w.old, "pc");
    expect([w.agentTexts.length, w.warned]).toEqual([1, ["Refusing a replayed message: its sealed content was opened before"]]);
    await Promise.resolve();
    const reloaded = mediaWorld(store, {});
    await reloaded.bridge.fetchKnownDevices();
    await reloaded.bridge.add(w.old, "pc");
    expect([reloaded.agentTexts, reloaded.warned]).toEqual([[], ["Refusing a replayed message: its sealed content was opened before"]]);
  });
});
