'use strict';
// The end-to-end box of the phones (X25519 + XSalsa20-Poly1305, as tweetnacl's `box`):
// sealed content is the JSON text of {nonce, ciphertext, senderPublicKey}, each Base64.
// tweetnacl is taken from FAKE_SVC_TWEETNACL (a module path), else the interface's
// node_modules, else the usual resolution; without it the phones answer 501.
const path = require('node:path');

function loadNacl() {
  const candidates = [process.env.FAKE_SVC_TWEETNACL, path.join(__dirname, '../../../ui/node_modules/tweetnacl'), 'tweetnacl'];
  for (const candidate of candidates.filter(Boolean)) {
    try {
      return require(candidate);
    } catch (_) {
      // The next place.
    }
  }
  return null;
}

const nacl = loadNacl();
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const bytes = (text) => new Uint8Array(Buffer.from(String(text), 'base64'));

function newKeyPair() {
  const pair = nacl.box.keyPair();
  return { publicKey: b64(pair.publicKey), secretKey: b64(pair.secretKey) };
}

// The content text of `text` sealed for `recipientPublicKey` by `sender` (a key pair).
function seal(text, recipientPublicKey, sender) {
  const nonce = nacl.randomBytes(nacl.box.nonceLength);
  const box = nacl.box(new Uint8Array(Buffer.from(text, 'utf8')), nonce, bytes(recipientPublicKey), bytes(sender.secretKey));
  return JSON.stringify({ nonce: b64(nonce), ciphertext: b64(box), senderPublicKey: sender.publicKey });
}

// Opens sealed content with the expected sender's key (never the envelope's); null when it
// does not open.
function open(content, senderPublicKey, recipient) {
  try {
    const envelope = typeof content === 'string' ? JSON.parse(content) : content;
    const opened = nacl.box.open(bytes(envelope.ciphertext), bytes(envelope.nonce), bytes(senderPublicKey), bytes(recipient.secretKey));
    return opened ? Buffer.from(opened).toString('utf8') : null;
  } catch (_) {
    return null;
  }
}

module.exports = { available: nacl !== null, newKeyPair, seal, open };
