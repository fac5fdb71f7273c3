// Sealed files: "KEF1" ‖ sender public key (32 bytes) ‖ nonce (24) ‖ box of the bytes. The
// panel's own nonces carry its mark (`ownNonces.ts`); the phone takes a nonce as 24 bytes.
import nacl from "tweetnacl";
import { decodeBase64, encodeBase64 } from "../../account/boxKeys";
import { ownBytes } from "../forward/streamSealing";
import { isOwnNonce, ownNonce } from "../ownNonces";

const MAGIC = [0x4b, 0x45, 0x46, 0x31]; // "KEF1"
const KEY = nacl.box.publicKeyLength;
const NONCE = nacl.box.nonceLength;
const NONCE_AT = MAGIC.length + KEY;
const HEADER = NONCE_AT + NONCE;
// The least envelope: the header and the box's tag around empty contents.
export const MIN_ENVELOPE_LENGTH = HEADER + nacl.box.overheadLength;

export function isEncryptedFileEnvelope(bytes: Uint8Array): boolean {
  return bytes.length >= MIN_ENVELOPE_LENGTH && MAGIC.every((b, i) => bytes[i] === b);
}

function key(base64: string, length: number): Uint8Array {
  const bytes = ownBytes(decodeBase64(base64));
  if (bytes.length !== length) throw new Error("Invalid key");
  return bytes;
}

// Throws when a key is unusable: the caller then uploads nothing.
export function encryptFileBytes(bytes: Uint8Array, recipientPublicKey: string, senderSecretKey: string): Uint8Array {
  const secret = key(senderSecretKey, nacl.box.secretKeyLength);
  const nonce = ownNonce(nacl, secret);
  const sealed = nacl.box(ownBytes(bytes), nonce, key(recipientPublicKey, KEY), secret);
  const out = new Uint8Array(HEADER + sealed.length);
  out.set(MAGIC, 0);
  out.set(nacl.box.keyPair.fromSecretKey(secret).publicKey, MAGIC.length);
  out.set(nonce, MAGIC.length + KEY);
  out.set(sealed, HEADER);
  return out;
}

// Opens an envelope. With `expectedSenderKey` the envelope must name that key (a file
// from a phone opens only under the phone's published key). Throws when it does not open.
export function decryptFileBytes(bytes: Uint8Array, recipientSecretKey: string, expectedSenderKey?: string): Uint8Array {
  if (!isEncryptedFileEnvelope(bytes)) throw new Error("Not an encrypted file");
  const sender = bytes.slice(MAGIC.length, MAGIC.length + KEY);
  if (expectedSenderKey !== undefined && encodeBase64(sender) !== encodeBase64(key(expectedSenderKey, KEY))) {
    throw new Error("File sealed by an unexpected sender");
  }
  const opened = nacl.box.open(bytes.slice(HEADER), bytes.slice(NONCE_AT, HEADER), sender, key(recipientSecretKey, nacl.box.secretKeyLength));
  if (!opened) throw new Error("Could not open the file");
  return opened;
}

// A file that came in, or why it was refused.
export type InboundFile = { ok: true; bytes: Uint8Array } | { ok: false; refused: "reflected" } | { ok: false; refused: "replayed"; earlier: string };

// Opens a file that came in for a message. The box opens with the (panel, phone) shared key
// both ways and the sender key in the header is clear text anyone may rewrite, so a file
// this panel sealed for the phone (a reply file) would open as the phone's: one whose nonce
// carries this panel's mark (`ownNonces.ts`) is refused before anything else is looked at.
// `remember` keeps the nonce of a file that opened and answers the message id it was opened
// under before (then the file is a replay), else null. Throws when the file does not open.
export function openInboundFile(
  bytes: Uint8Array,
  recipientSecretKey: string,
  expectedSenderKey: string | undefined,
  remember: (nonce: string) => string | null,
): InboundFile {
  if (!isEncryptedFileEnvelope(bytes)) throw new Error("Not an encrypted file");
  const nonce = ownBytes(bytes.slice(NONCE_AT, HEADER));
  if (isOwnNonce(nacl, key(recipientSecretKey, nacl.box.secretKeyLength), nonce)) return { ok: false, refused: "reflected" };
  const opened = decryptFileBytes(bytes, recipientSecretKey, expectedSenderKey);
  const earlier = remember(encodeBase64(nonce));
  if (earlier !== null) return { ok: false, refused: "replayed", earlier };
  return { ok: true, bytes: opened };
}
