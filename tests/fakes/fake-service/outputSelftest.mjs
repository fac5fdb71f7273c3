// Self-test of the fake service's files, AI proxy script and phone view: a multipart
// upload stored and downloaded by its owner only, the proxy following its script, and
// sealed streams and files opened with the phone's key. Usage: node outputSelftest.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const files = require('./files.js');
const proxy = require('./aiProxy.js');
const view = require('./phoneView.js');
const nacl = require('../../../ui/node_modules/tweetnacl');
const B = (bytes) => Buffer.from(bytes).toString('base64');

let failures = 0;
function check(name, body) {
  try {
    body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}\n${error.stack}`);
  }
}

function form(boundary, fileBytes) {
  return Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="r.txt"\r\nContent-Type: application/x-kestrun-encrypted\r\n\r\n`),
    fileBytes,
    Buffer.from(`\r\n--${boundary}\r\nContent-Disposition: form-data; name="source"\r\n\r\ndrumvale\r\n--${boundary}--\r\n`),
  ]);
}

check('an upload is stored and downloaded by its owner only', () => {
  const bytes = Buffer.from([0, 13, 10, 45, 45, 255]);
  let answer;
  files.handleFiles('POST', '/files/upload', form('b0', bytes), { 'content-type': 'multipart/form-data; boundary=b0' }, '0xAA', (s, b) => (answer = { s, b }));
  assert.equal(answer.s, 200);
  assert.equal(answer.b.url, `/files/${answer.b.id}/download`);
  const listed = files.listFiles().find((f) => f.id === answer.b.id);
  assert.deepEqual([listed.type, listed.source, Buffer.from(listed.base64, 'base64')], ['application/x-kestrun-encrypted', 'drumvale', bytes]);
  let got;
  files.handleFiles('GET', answer.b.url, Buffer.alloc(0), {}, '0xaa', () => {}, (s, type, body) => (got = { s, type, body }));
  assert.deepEqual(got, { s: 200, type: 'application/x-kestrun-encrypted', body: bytes });
  let other;
  files.handleFiles('GET', answer.b.url, Buffer.alloc(0), {}, '0xbb', (s) => (other = s), () => {});
  assert.equal(other, 403);
});

check('the proxy follows its script', () => {
  const answers = [];
  const send = (s, b) => answers.push([s, b]);
  proxy.setScript({ failingModels: ['gemini-3-flash-preview'], transcript: null });
  const image = { model: 'gemini-3-flash-preview', messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'data:' } }] }] };
  proxy.handleProxy('POST', '/proxy/v1/chat/completions', image, send);
  proxy.handleProxy('POST', '/proxy/v1/chat/completions', { ...image, model: 'kimi-k2.5' }, send);
  proxy.handleProxy('POST', '/proxy/v1/audio/transcriptions', undefined, send);
  proxy.handleProxy('POST', '/proxy/v1/video/descriptions', { video: 'data:' }, send);
  assert.deepEqual(answers.map(([s]) => s), [502, 200, 502, 200]);
  assert.equal(answers[1][1].choices[0].message.content, 'a picture');
  assert.equal(answers[3][1].description, 'a video');
  assert.equal(proxy.handleProxy('GET', '/devices/my', undefined, send), false);
  proxy.reset();
});

check('the phone opens sealed streams and files', () => {
  const phone = nacl.box.keyPair();
  const panel = nacl.box.keyPair();
  const initial = nacl.randomBytes(24);
  initial[0] = 255; // the second chunk carries into the next byte
  const header = { session_id: 'm1', sender_public_key: B(panel.publicKey), initial_nonce: B(initial) };
  const shared = nacl.box.before(phone.publicKey, panel.secretKey);
  const chunks = ['你好', '，世界'].map((t, seq) => ({ seq, ciphertext: B(nacl.box.after(new TextEncoder().encode(t), view.nonceAt(initial, seq), shared)), final: seq === 1 }));
  assert.equal(view.openStream(header, chunks.reverse(), B(phone.secretKey)), '你好，世界');
  const sealed = view.sealFile(Buffer.from('file bytes'), B(panel.publicKey), B(phone.secretKey));
  assert.equal(view.isSealedFile(sealed), true);
  assert.equal(view.openFile(sealed, B(panel.secretKey)).toString(), 'file bytes');
  assert.throws(() => view.openFile(sealed, B(nacl.box.keyPair().secretKey)));
});

if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
