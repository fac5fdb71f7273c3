// Self-test of the fake service's files, AI proxy script and phone view: a multipart
// upload stored and downloaded by its owner only, the proxy following its script, sealed
// streams and files opened with the phone's key, and the same through the server on a free
// port. Usage: node outputSelftest.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const files = require('./files.js');
const proxy = require('./aiProxy.js');
const view = require('./phoneView.js');
const { streamsOf } = require('./streamView.js');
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

check('a phone reads its streams: sealed over the socket, plain over HTTP', () => {
  const phone = nacl.box.keyPair();
  const panel = nacl.box.keyPair();
  const initial = nacl.randomBytes(24);
  const shared = nacl.box.before(phone.publicKey, panel.secretKey);
  const seal = (t, seq) => ({ seq, chunk: B(nacl.box.after(new TextEncoder().encode(t), view.nonceAt(initial, seq), shared)), done: t === '', encrypted: true });
  const header = { session_id: 's', sender_public_key: B(panel.publicKey), initial_nonce: B(initial) };
  const entries = [
    { kind: 'stream_start', via: 'socket', message_id: 's', payload: { encrypted: true, stream_header: header }, at: 't0' },
    { kind: 'stream_chunks_batch', via: 'socket', message_id: 's', payload: { chunks: [seal('Hel', 0), seal('lo', 1)] }, at: 't1' },
    { kind: 'response', message_id: 's' },
    { kind: 'stream_chunks_batch', via: 'socket', message_id: 's', payload: { chunks: [seal('', 2)] }, at: 't2' },
    { kind: 'stream_start', via: 'http', message_id: 'p', payload: { encrypted: false }, at: 't3' },
    { kind: 'stream_chunk', via: 'http', message_id: 'p', payload: { chunk: 'plain', done: true, encrypted: false, seq: 0 }, at: 't4' },
  ];
  assert.deepEqual(streamsOf(entries, B(phone.secretKey)), [
    { message_id: 's', via: 'socket', encrypted: true, requests: 3, first_chunk_at: 't1', chunks: 3, done: true, text: 'Hello' },
    { message_id: 'p', via: 'http', encrypted: false, requests: 2, first_chunk_at: 't4', chunks: 1, done: true, text: 'plain' },
  ]);
  assert.equal(streamsOf(entries.slice(0, 2), B(nacl.box.keyPair().secretKey))[0].text, null);
});

// The server: an upload stored as sent and downloaded, the proxy's script followed.
const here = path.dirname(fileURLToPath(import.meta.url));
const server = spawn(process.execPath, [path.join(here, 'server.js')], { env: { ...process.env, FAKE_SVC_PORT: '0' }, stdio: ['ignore', 'pipe', 'inherit'] });
try {
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fake service did not start')), 10000);
    createInterface({ input: server.stdout }).on('line', (line) => {
      const m = /(http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve(m[1]);
    });
  });
  const tokenAnswer = await fetch(`${url}/_fake/token`, { method: 'POST', body: JSON.stringify({ wallet_address: `0x${'ab'.repeat(20)}`, exp: Math.floor(Date.now() / 1000) + 3600 }) });
  const auth = { Authorization: `Bearer ${(await tokenAnswer.json()).token}` };
  const upload = new FormData();
  upload.append('file', new Blob([new Uint8Array([0, 200, 13, 10, 7])], { type: 'application/x-kestrun-encrypted' }), 'r.txt');
  upload.append('source', 'drumvale');
  const stored = await (await fetch(`${url}/api/v1/files/upload`, { method: 'POST', headers: auth, body: upload })).json();
  const back = new Uint8Array(await (await fetch(`${url}/api/v1${stored.url}`, { headers: auth })).arrayBuffer());
  await fetch(`${url}/_fake/proxy`, { method: 'POST', body: JSON.stringify({ failingModels: ['gemini-3-flash-preview'] }) });
  const failing = await fetch(`${url}/api/v1/proxy/v1/chat/completions`, { method: 'POST', headers: auth, body: JSON.stringify({ model: 'gemini-3-flash-preview', messages: [] }) });
  const voice = new FormData();
  voice.append('file', new Blob([new Uint8Array([1, 2])]), 'a.wav');
  const transcript = await (await fetch(`${url}/api/v1/proxy/v1/audio/transcriptions`, { method: 'POST', headers: auth, body: voice })).json();
  check('through the server: upload, download and the proxy script', () => {
    assert.equal(stored.filename, 'r.txt');
    assert.deepEqual([...back], [0, 200, 13, 10, 7]);
    assert.equal(failing.status, 502);
    assert.deepEqual(transcript, { text: 'hello' });
  });

  // A phone of the account follows reply links: a sealed file opens with its key, plain
  // bytes are no envelope, another account's phone is refused.
  const control = async (p, body) => (await fetch(`${url}/_fake/${p}`, { method: 'POST', body: JSON.stringify(body) })).json();
  const phone = await control('phones', { wallet_address: `0x${'ab'.repeat(20)}` });
  const stranger = await control('phones', { wallet_address: `0x${'cd'.repeat(20)}` });
  const panel = nacl.box.keyPair();
  const sealedUpload = new FormData();
  sealedUpload.append('file', new Blob([view.sealFile(Buffer.from('report bytes'), phone.publicKey, B(panel.secretKey))]), 'report.txt');
  const sealedStored = await (await fetch(`${url}/api/v1/files/upload`, { method: 'POST', headers: auth, body: sealedUpload })).json();
  const links = [`${url}${sealedStored.url}`, `${url}/api/v1${stored.url}`];
  const [opened, plain] = await Promise.all(links.map((link) => control(`phones/${phone.id}/download`, { url: link })));
  const refused = await control(`phones/${stranger.id}/download`, { url: links[0] });
  check('through the server: a phone downloads and opens a reply link', () => {
    assert.deepEqual([opened.origin, opened.status, opened.sealed, opened.sender_public_key], [url, 200, true, B(panel.publicKey)]);
    assert.equal(Buffer.from(opened.opened, 'base64').toString(), 'report bytes');
    assert.deepEqual([plain.status, plain.sealed, plain.opened, plain.base64], [200, false, null, B([0, 200, 13, 10, 7])]);
    assert.deepEqual([refused.status, refused.sealed, refused.opened], [403, false, null]);
  });
} finally {
  server.kill();
}

if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
