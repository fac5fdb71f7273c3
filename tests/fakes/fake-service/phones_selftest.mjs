// Self-test of the fake service's message calls, device socket and phones: the test plays
// the panel (a signed device registration with a box key, the socket, answers sealed for
// the phone) against phones of this account and of another one.
// Usage: node --experimental-websocket phones_selftest.mjs [scratch folder]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const eth = require('./ethsig.js');
const box = require('./box.js');
const scratch = process.argv[2] ? path.resolve(process.argv[2]) : fs.mkdtempSync(path.join(os.tmpdir(), 'fake-svc-phones-'));
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });

const child = spawn(process.execPath, [path.join(here, 'server.js')], {
  env: { PATH: process.env.PATH, HOME: scratch, TMPDIR: scratch, FAKE_SVC_PORT: '0', FAKE_SVC_RECORD: path.join(scratch, 'record.jsonl') },
  stdio: ['ignore', 'pipe', 'inherit'],
});
process.on('exit', () => child.kill('SIGKILL'));
const base = await new Promise((resolve, reject) => {
  createInterface({ input: child.stdout }).on('line', (line) => {
    const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
    if (m) resolve(m[1]);
  });
  child.on('exit', (code) => reject(new Error(`fake-service ended with ${code}`)));
});

async function call(pathName, { method = 'POST', body, token, headers = {} } = {}) {
  const response = await fetch(`${base}${pathName}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}\n${error && error.stack ? error.stack : error}`);
  }
}

// The socket as the panel sees it: every frame received, one a line.
function openSocket(token) {
  const frames = [];
  const socket = new WebSocket(`${base.replace('http', 'ws')}/api/v1/devices/ws?token=${encodeURIComponent(token)}`);
  socket.onmessage = (event) => frames.push(...String(event.data).split('\n').filter(Boolean).map((l) => JSON.parse(l)));
  const opened = new Promise((resolve, reject) => {
    socket.onopen = () => resolve(socket);
    socket.onerror = () => reject(new Error('socket refused'));
  });
  const next = async (type) => {
    for (let i = 0; i < 100; i++) {
      const at = frames.findIndex((f) => f.type === type);
      if (at >= 0) return frames.splice(at, 1)[0];
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no ${type} frame`);
  };
  return { socket, opened, next, closed: new Promise((resolve) => socket.addEventListener('close', resolve)) };
}

const owner = eth.createKey();
const stranger = eth.createKey();
const tokenOf = async (wallet) =>
  (await call('/_fake/token', { body: { wallet_address: wallet.address, exp: Math.floor(Date.now() / 1000) + 3600 } })).body.token;
const token = await tokenOf(owner);
const strangerToken = await tokenOf(stranger);
const panelKeys = box.newKeyPair();
const register = await call('/api/v1/devices/register', {
  token,
  body: {
    device_name: 'Drumvale Native',
    device_type: 'desktop',
    public_key: '0x04ab',
    encryption_public_key: panelKeys.publicKey,
    signature: eth.signMessage('Register device: Drumvale Native|desktop|0x04ab', owner.privateKey),
  },
});
const panelId = register.body.id;
const phone = (await call('/_fake/phones', { body: { wallet_address: owner.address, device_name: 'Ann’s phone' } })).body;
const keyless = (await call('/_fake/phones', { body: { wallet_address: owner.address, key: false } })).body;
const foreign = (await call('/_fake/phones', { body: { wallet_address: stranger.address } })).body;
const received = async (id) => (await call(`/_fake/phones/${id}/received`, { method: 'GET' })).body.received;
const panel = openSocket(token);
await panel.opened;

await check('phones are devices of their account with their own box key', async () => {
  const mine = (await call('/api/v1/devices/my', { method: 'GET', token })).body.devices;
  assert.deepEqual(mine.map((d) => [d.id, d.device_type]).sort(), [[panelId, 'desktop'], [phone.id, 'mobile'], [keyless.id, 'mobile']].sort());
  assert.equal(mine.find((d) => d.id === phone.id).encryption_public_key, phone.publicKey);
  assert.equal(mine.find((d) => d.id === keyless.id).encryption_public_key, null);
  assert.notEqual(phone.publicKey, foreign.publicKey);
});

await check('the socket subscribes only the account’s devices and answers ping', async () => {
  panel.socket.send(JSON.stringify({ type: 'subscribe', payload: { device_ids: [panelId, foreign.id, 'dev-none'] }, ts: 1 }));
  assert.deepEqual((await panel.next('ack')).payload.subscribed_devices, [panelId]);
  panel.socket.send(JSON.stringify({ type: 'ping', ts: 2 }));
  await panel.next('pong');
});

await check('a sealed message is pushed and pending; the sealed answer reaches the phone and opens', async () => {
  const sent = (await call(`/_fake/phones/${phone.id}/send`, { body: { to: panelId, text: '你好 panel' } })).body;
  assert.equal(sent.pushed, 1);
  const frame = await panel.next('new_message');
  assert.equal(frame.device_id, panelId);
  const message = frame.payload.message;
  assert.deepEqual([message.id, message.from_device_id, message.metadata.encrypted], [sent.id, phone.id, true]);
  assert.equal(box.open(message.content, phone.publicKey, panelKeys), '你好 panel');
  const pending = (await call(`/api/v1/devices/${panelId}/messages/pending`, { method: 'GET', token })).body.messages;
  assert.deepEqual(pending.map((m) => m.id), [sent.id]);

  const answer = box.seal('hello phone', phone.publicKey, panelKeys);
  const respond = await call(`/api/v1/devices/${panelId}/messages/${sent.id}/response`, {
    token,
    body: { content: answer, message_type: 'text', metadata: { encrypted: true } },
  });
  assert.equal(respond.status, 200);
  assert.deepEqual((await call(`/api/v1/devices/${panelId}/messages/pending`, { method: 'GET', token })).body.messages, []);
  const got = await received(phone.id);
  assert.deepEqual(got.map((e) => [e.kind, e.message_id, e.from, e.opened]), [['response', sent.id, panelId, 'hello phone']]);
});

await check('plain, foreign-sealed and truncated messages are what they say', async () => {
  await call(`/_fake/phones/${keyless.id}/send`, { body: { to: panelId, text: 'plain words' } });
  const plain = (await panel.next('new_message')).payload.message;
  assert.deepEqual([plain.content, plain.metadata.encrypted], ['plain words', undefined]);

  await call(`/_fake/phones/${phone.id}/send`, { body: { to: panelId, text: 'not from my key', seal: 'foreign' } });
  const forged = (await panel.next('new_message')).payload.message;
  assert.equal(box.open(forged.content, phone.publicKey, panelKeys), null);
  assert.equal(box.open(forged.content, JSON.parse(forged.content).senderPublicKey, panelKeys), 'not from my key');

  const long = 'x'.repeat(100);
  const cut = (await call(`/_fake/phones/${keyless.id}/send`, { body: { to: panelId, text: long, truncate: true } })).body;
  const pushed = (await panel.next('new_message')).payload.message;
  assert.deepEqual([pushed.content.length, pushed.metadata.content_truncated], [16, true]);
  const full = (await call(`/api/v1/devices/${panelId}/messages/pending`, { method: 'GET', token })).body.messages.find((m) => m.id === cut.id);
  assert.equal(full.content, long);
});

await check('a sync request reaches the panel; its answer, several frames in one, reaches the phone', async () => {
  const asked = (await call(`/_fake/phones/${phone.id}/sync`, { body: { to: panelId, last_message_id: 'm9' } })).body;
  const frame = await panel.next('sync_request');
  assert.deepEqual(frame.payload, { request_id: asked.request_id, from_device_id: phone.id, last_message_id: 'm9' });
  const entry = { id: 'm1', type: 'user', content: box.seal('earlier', phone.publicKey, panelKeys), created_at: 'now', encrypted: true };
  const answer = { type: 'sync_response', device_id: panelId, payload: { request_id: asked.request_id, messages: [entry], has_more: false }, ts: 3 };
  panel.socket.send(`${JSON.stringify({ type: 'ping', ts: 3 })}\n${JSON.stringify(answer)}`);
  await panel.next('pong');
  for (let i = 0; i < 50 && !(await received(phone.id)).some((e) => e.kind === 'sync_response'); i++) await new Promise((r) => setTimeout(r, 20));
  const sync = (await received(phone.id)).find((e) => e.kind === 'sync_response');
  assert.deepEqual([sync.request_id, sync.has_more, sync.messages[0].opened], [asked.request_id, false, 'earlier']);
});

await check('a push with X-Device-ID, stream pieces and a service message', async () => {
  const push = await call(`/api/v1/devices/${phone.id}/messages`, {
    token,
    headers: { 'X-Device-ID': panelId },
    body: { content: box.seal('pushed', phone.publicKey, panelKeys), message_type: 'text', metadata: { encrypted: true } },
  });
  assert.equal(push.status, 200);
  const sent = (await call(`/_fake/phones/${phone.id}/send`, { body: { to: panelId, text: 'stream me' } })).body;
  await panel.next('new_message');
  await call(`/api/v1/devices/${panelId}/messages/${sent.id}/stream/chunks`, { token, body: { chunks: [{ seq: 0 }] } });
  const kinds = (await received(phone.id)).map((e) => [e.kind, e.opened ?? e.payload?.chunks?.length]);
  assert.deepEqual(kinds.slice(-2), [['message', 'pushed'], ['stream_chunks', 1]]);

  const service = (await call('/_fake/service-messages', { body: { to: panelId, metadata: { employee_notification: true } } })).body;
  const marked = (await panel.next('new_message')).payload.message;
  assert.deepEqual([marked.id, marked.origin, marked.from_device_id], [service.id, 'service', null]);

  const vouched = (await call(`/_fake/phones/${phone.id}/send`, { body: { to: panelId, text: 'be Ann', metadata: { role_setup: true }, service_mark: true } })).body;
  const setUp = (await panel.next('new_message')).payload.message;
  assert.deepEqual([setUp.id, setUp.origin, setUp.from_device_id, setUp.metadata], [vouched.id, 'service', phone.id, { role_setup: true, encrypted: true }]);
  const again = (await call('/_fake/replay', { body: { message_id: vouched.id } })).body;
  const replayed = (await panel.next('new_message')).payload.message;
  assert.notEqual(again.id, vouched.id);
  assert.deepEqual([replayed.id, replayed.content, replayed.origin, replayed.from_device_id], [again.id, setUp.content, 'service', phone.id]);
  assert.equal((await call('/_fake/replay', { body: { message_id: 'msg-none' } })).status, 404);
});

await check('a phone puts a file sealed for the panel; the service puts any bytes', async () => {
  const put = await call(`/_fake/phones/${phone.id}/file`, { body: { to: panelId, filename: 'n.txt', base64: Buffer.from('phone file').toString('base64') } });
  const got = await fetch(`${base}/api/v1/files/${put.body.id}/download`, { headers: { Authorization: `Bearer ${token}` } });
  const bytes = Buffer.from(await got.arrayBuffer());
  assert.deepEqual([bytes.subarray(0, 4).toString('latin1'), bytes.subarray(4, 36).toString('base64')], ['KEF1', phone.publicKey]);
  const sealed = JSON.stringify({ nonce: bytes.subarray(36, 60).toString('base64'), ciphertext: bytes.subarray(60).toString('base64') });
  assert.equal(box.open(sealed, phone.publicKey, panelKeys), 'phone file');
  assert.equal((await call(`/_fake/phones/${keyless.id}/file`, { body: { to: panelId, base64: '' } })).status, 409);
  const served = await call('/_fake/files', { body: { wallet_address: owner.address, filename: 'x.bin', base64: 'AAEC' } });
  const back = await fetch(`${base}/api/v1/files/${served.body.id}/download`, { headers: { Authorization: `Bearer ${token}` } });
  assert.deepEqual([...new Uint8Array(await back.arrayBuffer())], [0, 1, 2]);
  assert.equal((await call('/_fake/files', { body: { base64: 'AA' } })).status, 400);
});

await check('another account’s device answers 403; an unknown one 404', async () => {
  const theirs = await call(`/api/v1/devices/${panelId}/messages/pending`, { method: 'GET', token: strangerToken });
  assert.deepEqual([theirs.status, theirs.body.error], [403, 'Not your device']);
  assert.equal((await call('/api/v1/devices/dev-none/messages/pending', { method: 'GET', token })).status, 404);
});

await check('employees wait for the account’s panel device and are listed with the templates', async () => {
  await call('/_fake/templates', { body: { templates: [{ id: 'sales', name: 'Sales', soul_template: '# s', specialty: 'x' }] } });
  await call('/_fake/employees', { body: { wallet_address: owner.address, employees: [{ template_id: 'sales', device_name: 'Ann' }] } });
  const listed = (await call(`/api/v1/devices/${panelId}/employees`, { method: 'GET', token })).body.employees;
  assert.deepEqual(listed.map((e) => [e.hostname, e.device_name]), [['sales', 'Ann']]);
  assert.equal((await call(`/api/v1/devices/${listed[0].id}/heartbeat`, { token, body: { status: 'online' } })).status, 200);
  assert.deepEqual((await call('/api/v1/employees/templates', { method: 'GET', token })).body.templates.map((t) => t.id), ['sales']);
});

await check('the socket is refused on demand, closed on demand, and needs a token', async () => {
  await call('/_fake/socket', { body: { refuse: 1 } });
  await assert.rejects(openSocket(token).opened);
  const again = openSocket(token);
  await again.opened;
  await call('/_fake/socket', { body: { close: true } });
  await again.closed;
  await assert.rejects(openSocket('not-a-token').opened);
});

panel.socket.close();
child.kill('SIGTERM');
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
