// Sealed reply streams. The stream header {session_id, sender_public_key, initial_nonce}
// (keys and nonce in Base64) goes with "stream_start"; chunk n (seq from 0) is the box of
// its UTF-8 text under initial_nonce + n, the nonce read as a 24-byte little-endian number,
// and travels as {seq, ciphertext (Base64), final}.
import nacl from "tweetnacl";
import { decodeBase64, decodeUTF8, encodeBase64, encodeUTF8 } from "../../account/boxKeys";
import { ownNonce } from "../ownNonces";

export interface StreamHeader {
  session_id: string;
  sender_public_key: string;
  initial_nonce: string;
}

export interface SealedChunk {
  seq: number;
  ciphertext: string;
  final: boolean;
}

export interface StreamEncryptor {
  header: StreamHeader;
  encryptChunk: (text: string, final: boolean) => SealedChunk;
}

// Bytes in this realm's Uint8Array (the box library checks the type).
export const ownBytes = (bytes: Uint8Array): Uint8Array => Uint8Array.from(bytes);

// The nonce plus n, little-endian with carry, wrapping at 2^192.
export function nonceAt(initial: Uint8Array, n: number): Uint8Array {
  if (!Number.isSafeInteger(n) || n < 0) throw new Error("Invalid chunk sequence");
  const out = Uint8Array.from(initial);
  let carry = n;
  for (let i = 0; i < out.length && carry > 0; i++) {
    const sum = out[i] + (carry % 256);
    out[i] = sum & 0xff;
    carry = Math.floor(carry / 256) + (sum >> 8);
  }
  return out;
}

function keyBytes(base64: string, length: number, what: string): Uint8Array {
  const bytes = ownBytes(decodeBase64(base64));
  if (bytes.length !== length) throw new Error(`Invalid ${what}`);
  return bytes;
}

// Throws when either key is unusable: the caller then sends nothing.
export function createStreamEncryptor(recipientPublicKey: string, senderSecretKey: string, sessionId: string): StreamEncryptor {
  const recipient = keyBytes(recipientPublicKey, nacl.box.publicKeyLength, "recipient key");
  const secret = keyBytes(senderSecretKey, nacl.box.secretKeyLength, "secret key");
  const shared = nacl.box.before(recipient, secret);
  // Marked as the panel's; chunk numbers below 2^63 leave the mark as it is.
  const initial = ownNonce(nacl, secret);
  let seq = 0;
  return {
    header: {
      session_id: sessionId,
      sender_public_key: encodeBase64(nacl.box.keyPair.fromSecretKey(secret).publicKey),
      initial_nonce: encodeBase64(initial),
    },
    encryptChunk: (text, final) => {
      const n = seq++;
      const sealed = nacl.box.after(ownBytes(encodeUTF8(text)), nonceAt(initial, n), shared);
      return { seq: n, ciphertext: encodeBase64(sealed), final };
    },
  };
}

// The phone's side: opens chunk `seq` of a stream; throws when it does not open.
export function openStreamChunk(header: StreamHeader, chunk: { seq: number; ciphertext: string }, recipientSecretKey: string): string {
  const initial = keyBytes(header.initial_nonce, nacl.box.nonceLength, "stream nonce");
  const sender = keyBytes(header.sender_public_key, nacl.box.publicKeyLength, "sender key");
  const opened = nacl.box.open(ownBytes(decodeBase64(chunk.ciphertext)), nonceAt(initial, chunk.seq), sender, ownBytes(decodeBase64(recipientSecretKey)));
  if (!opened) throw new Error("Could not open the chunk");
  return decodeUTF8(opened);
}
