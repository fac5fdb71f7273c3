'use strict';
// The phone's view of what the panel sent: sealed messages, sealed reply streams and
// sealed files opened with the phone's secret key. The formats:
// - a message: the JSON text of {nonce, ciphertext, senderPublicKey} (Base64), a box;
// - a stream: the header {session_id, sender_public_key, initial_nonce} and chunks
//   {seq, ciphertext, final}, chunk n boxed under initial_nonce + n (24-byte little-endian);
// - a file: "KEF1" ‖ sender public key (32) ‖ nonce (24) ‖ box of the bytes.
// The box library is the interface's own copy.
const path = require('node:path');
const nacl = require(path.join(__dirname, '../../../ui/node_modules/tweetnacl'));

const b64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

function nonceAt(initial, n) {
  const out = Uint8Array.from(initial);
  let carry = n;
  for (let i = 0; i < out.length && carry > 0; i++) {
    const sum = out[i] + (carry % 256);
    out[i] = sum & 0xff;
    carry = Math.floor(carry / 256) + (sum >> 8);
  }
  return out;
}

function openBox(ciphertext, nonce, senderPublic, secret) {
  const opened = nacl.box.open(ciphertext, nonce, senderPublic, secret);
  if (!opened) throw new Error('does not open');
  return Buffer.from(opened);
}

// A sealed message's text, opened with the sender's published key.
function openMessage(content, senderPublicKey, phoneSecretKey) {
  const sealed = JSON.parse(content);
  return openBox(b64(sealed.ciphertext), b64(sealed.nonce), b64(senderPublicKey), b64(phoneSecretKey)).toString('utf8');
}

// The text of a stream's chunks (any order; each opened at its seq).
function openStream(header, chunks, phoneSecretKey) {
  const initial = b64(header.initial_nonce);
  return [...chunks]
    .sort((a, b) => a.seq - b.seq)
    .map((c) => openBox(b64(c.ciphertext || c.chunk), nonceAt(initial, c.seq), b64(header.sender_public_key), b64(phoneSecretKey)).toString('utf8'))
    .join('');
}

const isSealedFile = (bytes) => bytes.length >= 76 && bytes.slice(0, 4).toString('latin1') === 'KEF1';

function openFile(bytes, phoneSecretKey) {
  if (!isSealedFile(bytes)) throw new Error('not a sealed file');
  return openBox(new Uint8Array(bytes.slice(60)), new Uint8Array(bytes.slice(36, 60)), new Uint8Array(bytes.slice(4, 36)), b64(phoneSecretKey));
}

// A file sealed by a phone for the panel.
function sealFile(bytes, panelPublicKey, phoneSecretKey) {
  const nonce = nacl.randomBytes(24);
  const secret = b64(phoneSecretKey);
  const box = nacl.box(new Uint8Array(bytes), nonce, b64(panelPublicKey), secret);
  return Buffer.concat([Buffer.from('KEF1', 'latin1'), Buffer.from(nacl.box.keyPair.fromSecretKey(secret).publicKey), Buffer.from(nonce), Buffer.from(box)]);
}

module.exports = { nonceAt, openMessage, openStream, openFile, isSealedFile, sealFile };
