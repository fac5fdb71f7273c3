// The nonces the panel seals under. A box opens with the (panel, phone) shared key in both
// directions, so what the panel sealed for a phone (an answer, a sync answer, a stream
// chunk, a file) would open on the way in as if the phone had sent it. So every nonce the
// panel makes carries a mark that only its secret key can make, and the way in refuses a
// nonce with the mark: bytes 16 to 23 are a keyed hash (HMAC-SHA-512) of bytes 8 to 15.
// Bytes 0 to 7 are the low end a sealed stream counts up from; their top bit is clear, so
// no chunk number carries into the marked bytes. The phone takes a nonce as 24 opaque
// bytes (and a stream's as a number it counts up), so nothing changes for it.
type BoxLib = typeof import("tweetnacl");

const NONCE_LENGTH = 24;
const MARKED = [8, 16] as const;
const MARK = [16, 24] as const;
const HMAC_BLOCK = 128;
const LABEL = Array.from("kestrun-panel own nonce v1", (c) => c.charCodeAt(0));

const joined = (...parts: ArrayLike<number>[]): Uint8Array => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
};

function hmacSha512(nacl: BoxLib, key: Uint8Array, message: Uint8Array): Uint8Array {
  const k = key.length > HMAC_BLOCK ? nacl.hash(key) : key;
  const pad = (byte: number) => Uint8Array.from({ length: HMAC_BLOCK }, (_, i) => (k[i] ?? 0) ^ byte);
  return nacl.hash(joined(pad(0x5c), nacl.hash(joined(pad(0x36), message))));
}

const markOf = (nacl: BoxLib, secretKey: Uint8Array, nonce: Uint8Array) =>
  hmacSha512(nacl, secretKey, joined(LABEL, nonce.slice(...MARKED))).slice(0, MARK[1] - MARK[0]);

// A fresh nonce of this panel (the secret key of its box key pair).
export function ownNonce(nacl: BoxLib, secretKey: Uint8Array): Uint8Array {
  const nonce = Uint8Array.from(nacl.randomBytes(NONCE_LENGTH));
  nonce[7] &= 0x7f;
  nonce.set(markOf(nacl, secretKey, nonce), MARK[0]);
  return nonce;
}

// Whether this panel made the nonce (or counted a stream's nonce up from one it made).
export function isOwnNonce(nacl: BoxLib, secretKey: Uint8Array, nonce: Uint8Array): boolean {
  if (nonce.length !== NONCE_LENGTH) return false;
  return nacl.verify(Uint8Array.from(nonce.slice(...MARK)), markOf(nacl, secretKey, nonce));
}
