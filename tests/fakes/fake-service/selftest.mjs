// Self-test of the fake service: the signature helpers against known vectors, sign-in
// with a real signature, nonce reuse, refresh, every switch once and the record, on a
// free port. Usage: node selftest.mjs [scratch folder]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const eth = createRequire(import.meta.url)('./ethsig.js');
const scratch = process.argv[2] ? path.resolve(process.argv[2]) : fs.mkdtempSync(path.join(os.tmpdir(), 'fake-svc-'));
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });
const recordFile = path.join(scratch, 'record.jsonl');
const PAGE_ORIGIN = 'http://tauri.localhost';

let failures = 0;
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}\n${error && error.stack ? error.stack : error}`);
  }
}

function records(kind) {
  if (!fs.existsSync(recordFile)) return [];
  return fs
    .readFileSync(recordFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((entry) => !kind || entry.kind === kind);
}

// --- start the fake ------------------------------------------------------------------------

const child = spawn(process.execPath, [path.join(here, 'server.js')], {
  env: { PATH: process.env.PATH, HOME: scratch, TMPDIR: scratch, FAKE_SVC_PORT: '0', FAKE_SVC_RECORD: recordFile, FAKE_SVC_ORIGIN: PAGE_ORIGIN },
  stdio: ['ignore', 'pipe', 'inherit'],
});
process.on('exit', () => {
  try {
    process.kill(child.pid, 'SIGKILL');
  } catch (_) {
    // Already gone.
  }
});
const readyLine = await new Promise((resolve, reject) => {
  let seen = '';
  child.stdout.on('data', (chunk) => {
    seen += chunk;
    if (seen.includes('\n')) resolve(seen.split('\n')[0]);
  });
  child.on('exit', (code) => reject(new Error(`fake-service ended with ${code}`)));
  setTimeout(() => reject(new Error('no ready line within 60 s')), 60000).unref();
});
const port = Number(/^fake-service listening on http:\/\/127\.0\.0\.1:(\d+) \(PID \d+\)$/.exec(readyLine)?.[1]);
assert.ok(port > 0, readyLine);
const base = `http://127.0.0.1:${port}`;
const api = `${base}/api/v1`;

async function call(pathName, { method = 'POST', body, token, root = api, headers = {} } = {}) {
  const response = await fetch(`${root}${pathName}`, {
    method,
    headers: {
      'Content-Type': 'application/json',
      Origin: PAGE_ORIGIN,
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, body: text ? JSON.parse(text) : null };
}

const switches = (values) => call('/_fake/switches', { root: base, body: values });
const key = eth.createKey();

function authorizationText(address) {
  const created = new Date();
  const expires = new Date(created.getTime() + 720 * 3600 * 1000);
  return [
    '授权 drumvale 自动扣除积分',
    `钱包地址: ${address}`,
    '授权时长: 720 小时',
    `创建时间: ${created.toISOString()}`,
    `过期时间: ${expires.toISOString()}`,
  ].join('\n');
}

async function signIn(wallet = key) {
  const authSignature = eth.signMessage(authorizationText(wallet.address), wallet.privateKey);
  const challenge = await call('/auth/nonce', { body: { wallet_address: wallet.address } });
  assert.equal(challenge.status, 200);
  const signature = eth.signMessage(challenge.body.message, wallet.privateKey);
  const loginBody = {
    wallet_address: wallet.address,
    nonce: challenge.body.nonce,
    signature,
    auth_signature: authSignature,
    auth_duration_hours: 720,
  };
  return { challenge, loginBody, login: await call('/auth/login', { body: loginBody }) };
}

const expOf = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8')).exp;

// --- the signature helpers ------------------------------------------------------------------

await check('keccak-256 and addresses match published vectors', () => {
  assert.equal(eth.keccak256('').toString('hex'), 'c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470');
  assert.equal(eth.keccak256('abc').toString('hex'), '4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45');
  assert.equal(eth.keyFromPrivate(`0x${'0'.repeat(63)}1`).address, '0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf');
  assert.equal(
    eth.keyFromPrivate('0x0123456789012345678901234567890123456789012345678901234567890123').address,
    '0x14791697260E4c9A71f18484C9f997B308e59325',
  );
});

await check('a signature recovers its signer and no other message or key', () => {
  const signature = eth.signMessage('Register device: a|desktop|0x04', key.privateKey);
  assert.match(signature, /^0x[0-9a-f]{128}(1b|1c)$/);
  assert.equal(eth.recoverAddress('Register device: a|desktop|0x04', signature), key.address.toLowerCase());
  assert.notEqual(eth.recoverAddress('Register device: b|desktop|0x04', signature), key.address.toLowerCase());
  const other = eth.createKey();
  assert.notEqual(eth.recoverAddress('x', eth.signMessage('x', other.privateKey)), key.address.toLowerCase());
});

// --- sign-in --------------------------------------------------------------------------------

let token;
await check('nonce and login with a real signature give a 720-hour token; CORS for the page', async () => {
  const { challenge, login } = await signIn();
  assert.match(challenge.body.nonce, /^[0-9a-f]{32}$/);
  assert.ok(challenge.body.message.includes(challenge.body.nonce));
  assert.ok(challenge.body.message.includes(key.address));
  assert.equal(challenge.headers.get('access-control-allow-origin'), PAGE_ORIGIN);
  assert.equal(login.status, 200, JSON.stringify(login.body));
  token = login.body.token;
  const hoursLeft = (expOf(token) * 1000 - Date.now()) / 3600000;
  assert.ok(hoursLeft > 719.9 && hoursLeft <= 720, String(hoursLeft));
  const preflight = await fetch(`${api}/auth/login`, {
    method: 'OPTIONS',
    headers: { Origin: PAGE_ORIGIN, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,content-type' },
  });
  assert.equal(preflight.status, 204);
  assert.match(preflight.headers.get('access-control-allow-headers'), /Authorization/);
});

await check('login is refused for a reused nonce, a wrong signer, or a malformed auth signature', async () => {
  const { loginBody } = await signIn();
  const again = await call('/auth/login', { body: loginBody });
  assert.deepEqual([again.status, again.body.error], [401, 'Invalid or expired nonce']);

  const other = eth.createKey();
  const challenge = await call('/auth/nonce', { body: { wallet_address: key.address } });
  const wrongSigner = await call('/auth/login', {
    body: { ...loginBody, nonce: challenge.body.nonce, signature: eth.signMessage(challenge.body.message, other.privateKey) },
  });
  assert.deepEqual([wrongSigner.status, wrongSigner.body.error], [401, 'Invalid signature']);

  const fresh = await call('/auth/nonce', { body: { wallet_address: key.address } });
  const badAuth = await call('/auth/login', {
    body: {
      ...loginBody,
      nonce: fresh.body.nonce,
      signature: eth.signMessage(fresh.body.message, key.privateKey),
      auth_signature: '0x1234',
    },
  });
  assert.deepEqual([badAuth.status, badAuth.body.error], [400, 'Invalid auth_signature']);
});

await check('refresh renews a token, also an expired one; tokens carry a settable exp', async () => {
  const refreshed = await call('/auth/refresh', { body: { token } });
  assert.equal(refreshed.status, 200);
  assert.ok(expOf(refreshed.body.token) > Date.now() / 1000 + 719 * 3600);

  const past = Math.floor(Date.now() / 1000) - 60;
  const expired = (await call('/_fake/token', { root: base, body: { wallet_address: key.address, exp: past } })).body.token;
  assert.equal(expOf(expired), past);
  assert.equal((await call('/devices/my', { method: 'GET', token: expired })).status, 401);
  const renewed = await call('/auth/refresh', { body: { token: expired } });
  assert.equal(renewed.status, 200);

  const soon = Math.floor(Date.now() / 1000) + 23 * 3600;
  await switches({ tokenExp: soon });
  assert.equal(expOf((await call('/auth/refresh', { body: { token } })).body.token), soon);
  assert.equal(expOf((await signIn()).login.body.token), soon);
  await switches({ tokenExp: null });

  const forged = `${token.slice(0, -4)}AAAA`;
  assert.equal((await call('/auth/refresh', { body: { token: forged } })).status, 401);
});

await check('devices: signed registration per account, 404 and 403 heartbeats; stubs answer their callers', async () => {
  const unsigned = await call('/devices/register', { token, body: { device_name: 'box', device_type: 'desktop', public_key: '0x04' } });
  assert.deepEqual([unsigned.status, unsigned.body], [401, { error: 'Invalid device signature' }]);
  const otherSigner = eth.signMessage('Register device: box|desktop|0x04', eth.createKey().privateKey);
  const foreign = { device_name: 'box', device_type: 'desktop', public_key: '0x04', signature: otherSigner };
  assert.equal((await call('/devices/register', { token, body: foreign })).status, 401);
  const signature = eth.signMessage('Register device: box|desktop|0x04', key.privateKey);
  const register = await call('/devices/register', {
    token,
    body: { device_name: 'box', device_type: 'desktop', public_key: '0x04', hostname: 'host-a', signature },
  });
  assert.equal(register.status, 200);
  assert.ok(register.body.id);
  const mine = (await call('/devices/my', { method: 'GET', token })).body.devices;
  assert.deepEqual(mine.map((d) => [d.id, d.device_name, d.device_type, d.hostname]), [[register.body.id, 'box', 'desktop', 'host-a']]);
  const missing = await call('/devices/dev-none/heartbeat', { token, body: { status: 'online' } });
  assert.deepEqual([missing.status, missing.body], [404, { error: 'Device not found' }]);
  const stranger = await signIn(eth.createKey());
  const theirs = await call(`/devices/${register.body.id}/heartbeat`, { token: stranger.login.body.token, body: { status: 'online' } });
  assert.deepEqual([theirs.status, theirs.body], [403, { error: 'Not your device' }]);
  assert.deepEqual((await call(`/devices/${register.body.id}/employees`, { method: 'GET', token })).body, { employees: [] });
  assert.deepEqual((await call(`/devices/${register.body.id}/messages/pending`, { method: 'GET', token })).body, { messages: [] });
  assert.equal((await call(`/devices/${register.body.id}/heartbeat`, { token, body: { status: 'online' } })).status, 200);
  assert.deepEqual((await call('/employees/templates', { method: 'GET', token })).body, { templates: [] });
  assert.equal((await call('/employees/templates', { method: 'GET' })).status, 401);

  const store = await call('/api/point/getWalletID', { root: base, body: { wallet: key.address } });
  assert.equal(store.body.success, true);
  assert.ok(store.body.data);
  assert.equal(store.headers.get('access-control-allow-origin'), PAGE_ORIGIN);
  const noWallet = await call('/api/point/getWalletID', { root: base, body: {} });
  assert.deepEqual([noWallet.body.success, noWallet.body.data], [false, '']);
});

await check('the ledger: points, transactions, usage, server wallet, referral, memory backup, store page', async () => {
  const ledger = (values) => call('/_fake/ledger', { root: base, body: values });
  await ledger({ points: 777, transactionCount: 45, serverWallet: key.address });
  assert.deepEqual((await call('/points', { method: 'GET', token })).body, { points: 777 });
  const pages = [];
  for (const n of [1, 3, 4]) pages.push((await call(`/points/transactions?page=${n}&limit=20`, { method: 'GET', token })).body);
  assert.deepEqual(pages.map((p) => [p.transactions.length, p.total]), [[20, 45], [5, 45], [0, 45]]);
  assert.equal(pages[0].transactions[0].id, 45);
  assert.deepEqual((await call('/points/server-wallet', { method: 'GET', token })).body, { configured: true, server_wallet: key.address });
  const stats = (await call('/usage/extended-stats?period=30d', { method: 'GET', token })).body;
  assert.deepEqual([stats.daily_stats.length, stats.top_models.length, stats.task_type_stats.length], [30, 4, 4]);
  const tokens = (day) => day.input_tokens + day.output_tokens + day.thinking_tokens;
  assert.equal(stats.total_tokens, stats.daily_stats.reduce((sum, day) => sum + tokens(day), 0));
  const history = (await call('/usage/extended-history?page=1&limit=5', { method: 'GET', token })).body;
  assert.deepEqual([history.logs.length, history.total], [5, 22]);
  assert.equal((await call('/points', { method: 'GET' })).status, 401);
  const store = await fetch(`${base}/pricing.html?id=TQ1`);
  assert.match(await store.text(), /Buy points/);
  assert.equal((await ledger({ nope: 1 })).status, 400);
  assert.equal((await call('/referral/stats', { method: 'GET', token })).body.pending_balance, 2.5);
  assert.deepEqual((await call('/referral/claim', { token })).body, { points: 2500 });
  assert.equal((await call('/points', { method: 'GET', token })).body.points, 3277);
  assert.equal((await call('/referral/claim', { token })).status, 400);
  assert.equal((await call('/referral/referees?page=1&pageSize=50', { method: 'GET', token })).body.referees.length, 2);
  assert.deepEqual((await call('/memory/subscribe', { method: 'GET', token })).body, { status: 'none' });
  assert.equal((await call('/memory/subscribe', { token })).body.status, 'active');
  assert.equal((await call('/memory/subscribe', { token })).status, 409);
  const form = new FormData();
  form.append('file', new Blob([new Uint8Array(64)]), 'memory-backup.enc');
  const upload = await (await fetch(`${api}/memory/upload`, { method: 'POST', body: form, headers: { Authorization: `Bearer ${token}` } })).json();
  assert.equal(upload.cid, 'bafy1');
  assert.equal((await call('/memory/backup', { token, body: { ipfs_cid: 'nope' } })).status, 400);
  const saved = (await call('/memory/backup', { token, body: { ipfs_cid: 'bafy1', file_count: 3, total_size: 64, content_hash: 'h' } })).body;
  assert.deepEqual((await call('/memory/list?limit=5', { method: 'GET', token })).body.backups, [saved]);
  assert.equal((await call('/memory/subscribe', { method: 'DELETE', token })).status, 200);
  await call('/_fake/reset', { root: base, body: {} });
  assert.equal((await call('/points', { method: 'GET', token })).body.points, 12345);
});

await check('the ledger: an account of its own sees its own points, usage, code and subscription', async () => {
  const ledger = (values) => call('/_fake/ledger', { root: base, body: values });
  const own = { points: 42, usageRequests: 3, referralCode: 'OWN1', subscription: { status: 'past_due' } };
  await ledger({ accounts: { [key.address.toLowerCase()]: own } });
  assert.deepEqual((await call('/points', { method: 'GET', token })).body, { points: 42 });
  assert.equal((await call('/usage/extended-stats?period=7d', { method: 'GET', token })).body.total_requests, 3);
  assert.equal((await call('/referral/stats', { method: 'GET', token })).body.referral_code, 'OWN1');
  assert.deepEqual((await call('/memory/subscribe', { method: 'GET', token })).body, { status: 'past_due' });
  await ledger({ accounts: { [`0x${'1'.repeat(40)}`]: own } });
  assert.deepEqual((await call('/points', { method: 'GET', token })).body, { points: 12345 });
  await call('/_fake/reset', { root: base, body: {} });
});

// --- switches -------------------------------------------------------------------------------

await check('switch drop: the next request gets no answer, the one after does', async () => {
  await switches({ drop: 1 });
  await assert.rejects(call('/devices/my', { method: 'GET', token }));
  assert.equal((await call('/devices/my', { method: 'GET', token })).status, 200);
});

await check('switch slowMs: the answer comes late (true means 6500 ms)', async () => {
  assert.equal((await switches({ slowMs: true })).body.slowMs, 6500);
  await switches({ slowMs: 300 });
  const started = Date.now();
  assert.equal((await call('/devices/my', { method: 'GET', token })).status, 200);
  assert.ok(Date.now() - started >= 290);
  await switches({ slowMs: null });
});

await check('switch unauthorizedOnce: one 401 on a token request, then normal', async () => {
  await switches({ unauthorizedOnce: true });
  const nonce = await call('/auth/nonce', { body: { wallet_address: key.address } });
  assert.equal(nonce.status, 200, 'sign-in paths are not counted');
  assert.equal((await call('/devices/my', { method: 'GET', token })).status, 401);
  assert.equal((await call('/devices/my', { method: 'GET', token })).status, 200);
});

await check('switch onlyPath limits drop, slowMs and unauthorizedOnce to a path', async () => {
  await switches({ onlyPath: '/employees/', unauthorizedOnce: 1 });
  assert.equal((await call('/devices/my', { method: 'GET', token })).status, 200);
  assert.equal((await call('/employees/templates', { method: 'GET', token })).status, 401);
  await switches({ onlyPath: null });
});

await check('switch onlyMethod limits them to a method as well', async () => {
  await switches({ onlyPath: '/memory/subscribe', onlyMethod: 'POST', unauthorizedOnce: 1 });
  assert.equal((await call('/memory/subscribe', { method: 'GET', token })).status, 200);
  assert.equal((await call('/memory/subscribe', { method: 'POST', token })).status, 401);
  await switches({ onlyPath: null, onlyMethod: null });
});

await check('switch fail: the next matching request answers 503, then normal', async () => {
  await switches({ onlyPath: '/points/server-wallet', fail: true });
  assert.equal((await call('/points', { method: 'GET', token })).status, 200);
  const failed = await call('/points/server-wallet', { method: 'GET', token });
  assert.deepEqual([failed.status, failed.body.error], [503, 'Service unavailable']);
  assert.equal((await call('/points/server-wallet', { method: 'GET', token })).status, 200);
  await switches({ onlyPath: null });
});

await check('switch refuseRefresh: refresh answers 401 with an error text', async () => {
  await switches({ refuseRefresh: true });
  const refused = await call('/auth/refresh', { body: { token } });
  assert.deepEqual([refused.status, typeof refused.body.error], [401, 'string']);
  await switches({ refuseRefresh: false });
});

await check('switch challengeWithoutNonce: a message but no nonce', async () => {
  await switches({ challengeWithoutNonce: true });
  const challenge = await call('/auth/nonce', { body: { wallet_address: key.address } });
  assert.equal(challenge.status, 200);
  assert.equal(challenge.body.nonce, undefined);
  assert.equal(typeof challenge.body.message, 'string');
  await switches({ challengeWithoutNonce: false });
});

await check('switch refuseLogin: 401 with the given text even for a good signature', async () => {
  await switches({ refuseLogin: 'Wallet is banned' });
  const { login } = await signIn();
  assert.deepEqual([login.status, login.body.error], [401, 'Wallet is banned']);
  await call('/_fake/reset', { root: base, body: {} });
  assert.equal((await signIn()).login.status, 200);
});

await check('switch challengeTemplate: the challenge text the login checks against', async () => {
  await switches({ challengeTemplate: 'kestrun.example wants you to sign in\n{address}\n{nonce}' });
  const { challenge, login } = await signIn();
  assert.equal(challenge.body.message, `kestrun.example wants you to sign in\n${key.address}\n${challenge.body.nonce}`);
  assert.equal(login.status, 200);
  await switches({ challengeTemplate: null });
});

await check('switch serviceWording: the real service\'s wording with its issue time', async () => {
  await switches({ serviceWording: true });
  const { challenge, login } = await signIn();
  assert.match(
    challenge.body.message,
    new RegExp(`^api\\.kestrun\\.example wants you to sign in with your wallet\\.\\n\\nAddress: ${key.address}\\nNonce: ${challenge.body.nonce}\\nIssued At: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$`),
  );
  assert.equal(login.status, 200);
  await switches({ serviceWording: null });
});

await check('an unknown switch is refused', async () => {
  assert.equal((await switches({ noSuchSwitch: 1 })).status, 400);
});

// --- the record -----------------------------------------------------------------------------

await check('the record holds listen, each request with headers and body, and replies', () => {
  const listen = records('listen');
  assert.deepEqual(listen.map((entry) => entry.port), [port]);
  const logins = records('http').filter((entry) => entry.path === '/api/v1/auth/login');
  assert.ok(logins.length >= 3);
  assert.equal(logins[0].body.auth_duration_hours, 720);
  assert.equal(logins[0].headers.origin, PAGE_ORIGIN);
  const devices = records('http').filter((entry) => entry.path === '/api/v1/devices/my');
  assert.ok(devices.some((entry) => entry.headers.authorization === `Bearer ${token}`));
  assert.equal(records('drop').length, 1);
  assert.ok(records('reply').some((entry) => entry.status === 401 && entry.path === '/api/v1/auth/refresh'));
  const seqs = records().map((entry) => entry.seq);
  assert.deepEqual(seqs, seqs.map((_, i) => i + 1));
});

child.kill('SIGTERM');
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
