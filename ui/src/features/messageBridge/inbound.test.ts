import nacl from "tweetnacl";
import { describe, expect, it } from "vitest";
import { encodeBase64 } from "../account/boxKeys";
import type { ServerDevice } from "../deviceRegistration/types";
import { admitMessage, type AdmissionDeps } from "./admission";
import { decryptMessage, encryptMessage } from "./boxMessages";
import { DECRYPTION_FAILED_TEXT, sealFor, type KeyPair, type ServiceMessage } from "./inbound";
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

function deps(lines: string[], refreshed: { n: number }): AdmissionDeps {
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
    ["a control message marked by the service passes", msg("", "x", { role_setup: true }, { origin: "service" }), "x"],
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

describe("the verdict on a marked control message", () => {
  it.each([
    ["the service's own (no sender)", undefined, true, 0],
    ["one of the account's phones", "phone", true, 0],
    ["another panel of the account", "pc2", true, 0],
    ["this panel's own device", "mine", true, 0],
    ["a device known after one refresh", "late", true, 1],
    ["a device outside the account", "ghost", false, 1],
  ])("%s: fromOwnDevice %s", async (_name, from, own, refreshes) => {
    const lines: string[] = [];
    const refreshed = { n: 0 };
    const message = msg(from as string, "x", { employee_notification: true }, { origin: "service", from_device_id: from });
    const admitted = await admitMessage(message, "mine", deps(lines, refreshed));
    expect([admitted?.fromOwnDevice, refreshed.n]).toEqual([own, refreshes]);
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
