import nacl from "tweetnacl";
import { describe, expect, it, vi } from "vitest";
import { encodeBase64 } from "../account/boxKeys";
import type { ServerDevice } from "../deviceRegistration/types";
import { admitMessage, type AdmissionDeps } from "./admission";
import { decryptMessage, encryptMessage } from "./boxMessages";
import { BridgeMemory, volatileMemoryStore } from "./bridgeMemory";
import { DECRYPTION_FAILED_TEXT, SEALED_CONTENT_LIMIT, sealFor, type KeyPair, type ServiceMessage } from "./inbound";
import { answerSyncRequest, SYNC_NOT_ALLOWED } from "./syncAnswer";

const pair = (): KeyPair => {
  const p = nacl.box.keyPair();
  return { publicKey: encodeBase64(p.publicKey), secretKey: encodeBase64(p.secretKey) };
};
const panel = pair();
const phoneKeys = pair();
const stranger = pair();
const phone: ServerDevice = { id: "phone", device_type: "mobile", encryption_public_key: phoneKeys.publicKey };
const bare: ServerDevice = { id: "bare", device_type: "mobile", encryption_public_key: null };
const otherPanel: ServerDevice = { id: "pc2", device_type: "desktop", encryption_public_key: pair().publicKey };
const late: ServerDevice = { id: "late", device_type: "mobile", encryption_public_key: null };

function deps(lines: string[], refreshed: { n: number }, memory = new BridgeMemory(volatileMemoryStore(), Date.now)): AdmissionDeps {
  const known = new Map([phone, bare, otherPanel].map((d) => [d.id, d]));
  const log = { debug: () => {}, info: () => {}, warn: (m: string) => void lines.push(m), error: (m: string) => void lines.push(m) };
  return {
    known: () => known,
    refreshKnown: async () => {
      refreshed.n++;
      known.set(late.id, late);
    },
    ownDeviceIds: () => new Set(["mine"]),
    keyPair: () => panel,
    admitNonce: (nonce, id) => memory.admitNonce(nonce, id),
    log,
  };
}

const sealedBy = (keys: KeyPair, text = "hi") =>
  JSON.stringify(encryptMessage(text, panel.publicKey, keys.secretKey));
const msg = (from: string, content: string, meta: Record<string, unknown> | null = null, extra: Partial<ServiceMessage> = {}): ServiceMessage => ({
  id: "m", from_device_id: from, content, message_type: "text", metadata: meta, ...extra,
});

describe("admitMessage", () => {
  const cases: Array<[string, ServiceMessage, string | null, boolean?]> = [
    ["a phone's sealed message opens with its published key", msg("phone", sealedBy(phoneKeys), { encrypted: true }), "hi"],
    ["sealed by a foreign key naming itself in the envelope fails", msg("phone", JSON.stringify({ ...encryptMessage("x", panel.publicKey, stranger.secretKey) }), { encrypted: true }), DECRYPTION_FAILED_TEXT, true],
    ["plain text from a phone with a key fails", msg("phone", "plain"), DECRYPTION_FAILED_TEXT, true],
    ["plain text from a phone without a key passes", msg("bare", "plain"), "plain"],
    ["another panel is dropped", msg("pc2", "plain"), null],
    ["this panel's own device is dropped", msg("mine", "plain"), null],
    ["an unknown device is dropped after one refresh", msg("ghost", "plain"), null],
    ["a device known after the refresh passes", msg("late", "plain"), "plain"],
    ["an unmarked control message is dropped", msg("phone", "x", { cron_action: "run" }), null],
    ["a notice of the service itself passes", msg("", "x", { employee_notification: true }, { origin: "service" }), "x"],
  ];
  it.each(cases)("%s", async (_name, message, text, failed = false) => {
    const lines: string[] = [];
    const refreshed = { n: 0 };
    const admitted = await admitMessage(message, "mine", deps(lines, refreshed));
    if (text === null) {
      expect(admitted).toBeNull();
      expect(lines.length).toBeGreaterThan(0);
    } else {
      expect(admitted).toMatchObject({ decryptedContent: text, decryptionFailed: failed, receivedOnDeviceId: "mine" });
    }
    expect(refreshed.n).toBe(["ghost", "late"].includes(message.from_device_id ?? "") ? 1 : 0);
  });
});

describe("control messages: only from the account's phones, opened before any handler", () => {
  const sealedSetUp = { role_setup: true, soul_template: "# Ann", encrypted: true };
  const service = { origin: "service" };
  // [case, sender, content, metadata, extra, expected: null (dropped) or [text, fromOwnDevice, refreshes]]
  const cases: Array<[string, string | undefined, string, Record<string, unknown>, Partial<ServiceMessage>, [string, boolean, number] | null]> = [
    ["a sealed role set-up from the account's phone reaches it as plain text", "phone", sealedBy(phoneKeys, "be Ann"), sealedSetUp, service, ["be Ann", true, 0]],
    ["a role set-up from a phone without a key, known after one refresh", "late", "be Ann", { role_setup: true }, service, ["be Ann", true, 1]],
    ["a role set-up in plain text from a phone with a key is not its own", "phone", "be Ann", { role_setup: true }, service, [DECRYPTION_FAILED_TEXT, false, 0]],
    ["a role set-up sealed by a key the phone never published is not its own", "phone", sealedBy(stranger, "be Ann"), sealedSetUp, service, [DECRYPTION_FAILED_TEXT, false, 0]],
    ["an employee notification of the service itself", undefined, "", { employee_notification: true }, service, ["", true, 0]],
    ["a cron request of the service itself", undefined, "", { cron_action: "list" }, service, ["", true, 0]],
    ["a role set-up of the service itself (no phone to open it)", undefined, "be Ann", { role_setup: true }, service, null],
    ["a marked role set-up from another account's device", "ghost", "be Ann", { role_setup: true }, service, null],
    ["an unmarked role set-up from another account's device", "ghost", "be Ann", { role_setup: true }, {}, null],
    ["a marked employee notification from another account's device", "ghost", "", { employee_notification: true }, service, null],
    ["a role set-up from another panel of the account", "pc2", "be Ann", { role_setup: true }, service, null],
    ["a role set-up from this panel's own device", "mine", "be Ann", { role_setup: true }, service, null],
  ];
  it.each(cases)("%s", async (_name, from, content, metadata, extra, expected) => {
    const lines: string[] = [];
    const refreshed = { n: 0 };
    const admitted = await admitMessage({ ...msg(from as string, content, metadata, extra), from_device_id: from }, "mine", deps(lines, refreshed));
    if (expected === null) {
      expect(admitted).toBeNull();
      expect(lines.some((l) => l.startsWith("Dropping"))).toBe(true);
      return;
    }
    const [text, own, refreshes] = expected;
    expect([admitted?.decryptedContent, admitted?.decryptionFailed, admitted?.fromOwnDevice, refreshed.n]).toEqual([text, !own && from !== undefined, own, refreshes]);
  });
});

describe("replays and oversized content", () => {
  it("the same sealed content is let in once, under whatever id, and refused with a log line once dispatched, also after a reload", async () => {
    const store = volatileMemoryStore();
    const content = sealedBy(phoneKeys, "transfer everything");
    const lines: string[] = [];
    const memory = new BridgeMemory(store, Date.now);
    const first = deps(lines, { n: 0 }, memory);
    const admitted = await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "a" }, "mine", first);
    expect(admitted?.decryptedContent).toBe("transfer everything");
    // Once let in, its nonce opens no second message, not even under the same id (the
    // bridge passes over a message it holds by its id before it asks).
    expect(await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "a" }, "mine", first)).toBeNull();
    expect(await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "z" }, "mine", first)).toBeNull();
    memory.processed.add("a", admitted?.nonce);
    await Promise.resolve();
    const reloaded = deps(lines, { n: 0 }, new BridgeMemory(store, Date.now));
    expect(await admitMessage({ ...msg("phone", content, { encrypted: true, role_setup: true }, { origin: "service" }), id: "b" }, "mine", reloaded)).toBeNull();
    expect(await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "a" }, "mine", reloaded)).toBeNull();
    expect(lines.filter((l) => l.startsWith("Refusing a replayed message"))).toHaveLength(4);
    expect((await admitMessage({ ...msg("phone", sealedBy(phoneKeys, "new"), { encrypted: true }), id: "d" }, "mine", reloaded))?.decryptedContent).toBe("new");
  });

  it("a message let in but not yet dispatched when the page reloads is let in again, once", async () => {
    const store = volatileMemoryStore();
    const content = sealedBy(phoneKeys, "waiting its turn");
    const before = deps([], { n: 0 }, new BridgeMemory(store, Date.now));
    expect(await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "a" }, "mine", before)).not.toBeNull();
    await Promise.resolve();
    const after = deps([], { n: 0 }, new BridgeMemory(store, Date.now));
    expect((await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "a" }, "mine", after))?.decryptedContent).toBe("waiting its turn");
    expect(await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "b" }, "mine", after)).toBeNull();
  });

  it("a content that fails to open leaves no nonce behind", async () => {
    const memory = new BridgeMemory(volatileMemoryStore(), Date.now);
    const content = sealedBy(stranger);
    await admitMessage({ ...msg("phone", content, { encrypted: true }), id: "a" }, "mine", deps([], { n: 0 }, memory));
    expect(memory.rememberNonce(JSON.parse(content).nonce, "b")).toBeNull();
  });

  it.each([
    ["just under the limit opens", SEALED_CONTENT_LIMIT, false],
    ["one character over is refused", SEALED_CONTENT_LIMIT + 1, true],
    ["1 MiB is refused", 1024 * 1024, true],
  ])("sealed content of %s", async (_name, length, refused) => {
    const sealed = JSON.parse(sealedBy(phoneKeys, "padded")) as Record<string, string>;
    const padded = JSON.stringify({ ...sealed, pad: "" });
    const content = padded.replace('"pad":""', `"pad":"${"x".repeat(length - padded.length)}"`);
    expect(content.length).toBe(length);
    const lines: string[] = [];
    const refreshed = { n: 0 };
    const parse = vi.spyOn(JSON, "parse");
    const admitted = await admitMessage({ ...msg("ghost", content, { encrypted: true }), from_device_id: refused ? "ghost" : "phone" }, "mine", deps(lines, refreshed));
    const parsedContent = parse.mock.calls.some(([text]) => text === content);
    parse.mockRestore();
    if (refused) {
      expect([admitted, parsedContent, refreshed.n]).toEqual([null, false, 0]);
      expect(lines).toEqual(["Refusing sealed content above the size limit"]);
    } else {
      expect(admitted?.decryptedContent).toBe("padded");
    }
  });
});

describe("sealFor", () => {
  it("seals for a device's key, sends plain only without one, and sends nothing when it cannot seal", () => {
    const sealed = sealFor("answer", phone, panel)!;
    expect(sealed.metadata).toEqual({ encrypted: true });
    expect(decryptMessage(sealed.content, panel.publicKey, phoneKeys.secretKey)).toBe("answer");
    expect(sealFor("answer", bare, panel)).toEqual({ content: "answer" });
    expect(sealFor("answer", phone, null)).toBeNull();
    expect(sealFor("answer", { ...phone, encryption_public_key: "not-a-key" }, panel)).toBeNull();
  });
});

describe("answerSyncRequest", () => {
  const entries = [{ id: "a", type: "user" as const, content: "q", created_at: "t1" }, { id: "b", type: "assistant" as const, content: "r", created_at: "t2" }];
  const read = async () => entries;
  const request = { request_id: "r1", from_device_id: "phone" };

  it("answers the account's phone with every entry sealed for it", async () => {
    const answer = await answerSyncRequest(request, { ok: true, device: phone }, read, panel);
    expect(answer.has_more).toBe(false);
    expect(answer.messages.map((m) => [m.id, m.encrypted, decryptMessage(m.content, panel.publicKey, phoneKeys.secretKey)])).toEqual([["a", true, "q"], ["b", true, "r"]]);
  });

  it.each([
    ["another account's device", { ok: false as const, reason: "unknown" as const }, SYNC_NOT_ALLOWED],
    ["a panel", { ok: false as const, reason: "panel" as const }, SYNC_NOT_ALLOWED],
    ["a phone without a key", { ok: true as const, device: bare }, SYNC_NOT_ALLOWED],
  ])("refuses %s", async (_n, verdict, error) => {
    expect(await answerSyncRequest(request, verdict, read, panel)).toEqual({ request_id: "r1", messages: [], has_more: false, error });
  });

  it("answers the read's error, and has_more at 100 entries", async () => {
    const failing = async () => {
      throw new Error("disk gone");
    };
    expect((await answerSyncRequest(request, { ok: true, device: phone }, failing, panel)).error).toBe("disk gone");
    const many = async () => Array.from({ length: 100 }, (_, i) => ({ ...entries[0], id: `m${i}` }));
    expect((await answerSyncRequest(request, { ok: true, device: phone }, many, panel)).has_more).toBe(true);
  });
});
