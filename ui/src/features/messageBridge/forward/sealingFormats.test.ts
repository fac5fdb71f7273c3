import nacl from "tweetnacl";
import { describe, expect, it } from "vitest";
import { decodeBase64, encodeBase64 } from "../../account/boxKeys";
import { decryptFileBytes, encryptFileBytes, isEncryptedFileEnvelope, MIN_ENVELOPE_LENGTH } from "../media/fileEnvelope";
import { createStreamEncryptor, nonceAt, openStreamChunk } from "./streamSealing";

const pair = () => {
  const p = nacl.box.keyPair();
  return { publicKey: encodeBase64(p.publicKey), secretKey: encodeBase64(p.secretKey) };
};

describe("sealed reply streams", () => {
  it("the phone opens every chunk under initial nonce + seq", () => {
    const panel = pair();
    const phone = pair();
    const enc = createStreamEncryptor(phone.publicKey, panel.secretKey, "msg-1");
    expect(enc.header.session_id).toBe("msg-1");
    expect(enc.header.sender_public_key).toBe(panel.publicKey);
    expect(decodeBase64(enc.header.initial_nonce)).toHaveLength(24);
    const texts = ["你好，", "world ", "🙂", ""];
    const chunks = texts.map((t, i) => enc.encryptChunk(t, i === texts.length - 1));
    expect(chunks.map((c) => [c.seq, c.final])).toEqual([[0, false], [1, false], [2, false], [3, true]]);
    expect(chunks.map((c) => openStreamChunk(enc.header, c, phone.secretKey))).toEqual(texts);
    // The nonce is bound to the position: a chunk read at another seq does not open.
    expect(() => openStreamChunk(enc.header, { ...chunks[1], seq: 0 }, phone.secretKey)).toThrow();
    expect(() => openStreamChunk(enc.header, chunks[0], pair().secretKey)).toThrow();
  });

  it.each([
    ["adds to the lowest byte", [5, 0], 3, [8, 0]],
    ["carries into the next byte", [0xff, 0], 1, [0, 1]],
    ["carries through several bytes", [0xff, 0xff, 0], 2, [1, 0, 1]],
    ["adds numbers above one byte", [0, 0, 0], 0x10203, [3, 2, 1]],
  ])("nonce arithmetic %s", (_name, initial, n, expected) => {
    expect([...nonceAt(Uint8Array.from(initial), n)]).toEqual(expected);
  });

  it("refuses unusable keys instead of sealing", () => {
    const good = pair();
    expect(() => createStreamEncryptor("", good.secretKey, "m")).toThrow();
    expect(() => createStreamEncryptor(encodeBase64(new Uint8Array(31)), good.secretKey, "m")).toThrow();
    expect(() => createStreamEncryptor(good.publicKey, "", "m")).toThrow();
  });
});

describe("sealed files", () => {
  it("round trip: KEF1, the sender's key, the nonce, then the box", () => {
    const panel = pair();
    const phone = pair();
    const bytes = Uint8Array.from([0, 1, 2, 250, 255]);
    const env = encryptFileBytes(bytes, phone.publicKey, panel.secretKey);
    expect(new TextDecoder().decode(env.slice(0, 4))).toBe("KEF1");
    expect(encodeBase64(env.slice(4, 36))).toBe(panel.publicKey);
    expect(env.length).toBe(4 + 32 + 24 + 16 + bytes.length);
    expect(isEncryptedFileEnvelope(env)).toBe(true);
    expect([...decryptFileBytes(env, phone.secretKey)]).toEqual([...bytes]);
    expect([...decryptFileBytes(env, phone.secretKey, panel.publicKey)]).toEqual([...bytes]);
  });

  it("fails closed: wrong key, another sender, tampering, unusable keys", () => {
    const panel = pair();
    const phone = pair();
    const env = encryptFileBytes(new Uint8Array([1, 2, 3]), phone.publicKey, panel.secretKey);
    expect(() => decryptFileBytes(env, pair().secretKey)).toThrow();
    expect(() => decryptFileBytes(env, phone.secretKey, pair().publicKey)).toThrow("unexpected sender");
    const tampered = Uint8Array.from(env);
    tampered[tampered.length - 1] ^= 1;
    expect(() => decryptFileBytes(tampered, phone.secretKey)).toThrow();
    expect(() => encryptFileBytes(new Uint8Array(1), "", panel.secretKey)).toThrow();
    expect(() => encryptFileBytes(new Uint8Array(1), phone.publicKey, encodeBase64(new Uint8Array(5)))).toThrow();
  });

  it.each([
    ["an empty file's envelope", () => encryptFileBytes(new Uint8Array(0), pair().publicKey, pair().secretKey), true],
    ["the prefix and the least length", () => Uint8Array.from([0x4b, 0x45, 0x46, 0x31, ...new Array(MIN_ENVELOPE_LENGTH - 4).fill(0)]), true],
    ["one byte short", () => Uint8Array.from([0x4b, 0x45, 0x46, 0x31, ...new Array(MIN_ENVELOPE_LENGTH - 5).fill(0)]), false],
    ["another prefix", () => Uint8Array.from([0x4b, 0x45, 0x46, 0x32, ...new Array(100).fill(0)]), false],
    ["plain bytes", () => new TextEncoder().encode("KEF"), false],
  ])("isEncryptedFileEnvelope: %s", (_name, make, expected) => {
    expect(isEncryptedFileEnvelope(make())).toBe(expected);
  });
});
