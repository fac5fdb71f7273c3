// Self-test of the fake gateway: its command line through a fixture install root and
// through the bare launcher, its HTTP interface whole and streamed, and its WebSocket
// login methods, on a free port. Usage: node selftest.mjs [scratch folder]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

// Node 20 has its WebSocket client behind a flag: run again with it.
if (typeof WebSocket === 'undefined') {
  const again = spawnSync(process.execPath, ['--experimental-websocket', '--no-warnings', ...process.argv.slice(1)], {
    stdio: 'inherit',
  });
  process.exit(again.status ?? 1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const fake = path.join(here, 'dist', 'index.js');
const scratch = process.argv[2] ? path.resolve(process.argv[2]) : fs.mkdtempSync(path.join(os.tmpdir(), 'fake-gw-'));
fs.rmSync(scratch, { recursive: true, force: true });
const home = path.join(scratch, 'home');
const tmp = path.join(scratch, 'tmp');
const installRoot = path.join(scratch, 'install', 'Kestrun');
const recordFile = path.join(scratch, 'record.jsonl');
const scenarioFile = path.join(scratch, 'scenario.json');
const lockDir = path.join(tmp, 'drumvale');
for (const dir of [home, tmp]) fs.mkdirSync(dir, { recursive: true });

const TOKEN = 'selftest-token-0123456789abcdef';
fs.mkdirSync(path.join(home, '.drumvale'), { recursive: true });
fs.writeFileSync(path.join(home, '.drumvale', 'drumvale.json'), JSON.stringify({ gateway: { auth: { token: TOKEN } } }));

const baseEnv = {
  PATH: process.env.PATH,
  HOME: home,
  TMPDIR: tmp,
  FAKE_GW_RECORD: recordFile,
  FAKE_GW_SCENARIO_FILE: scenarioFile,
};

// Whatever happens, no fake outlives the self-test.
const started = [];
process.on('exit', () => {
  for (const pid of started) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch (_) {
      // Already gone.
    }
  }
});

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

function scenario(values) {
  fs.writeFileSync(scenarioFile, JSON.stringify(values));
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

// Its output as texts, or as bytes with the encoding 'buffer'.
function runCli(args, env = {}, encoding = 'utf8') {
  const node = path.join(installRoot, 'node', 'bin', 'node');
  const entry = path.join(installRoot, 'drumvale', 'dist', 'index.js');
  return spawnSync(node, [entry, ...args], { env: { ...baseEnv, ...env }, encoding, timeout: 20000 });
}

async function waitFor(predicate, what, limitMs = 60000) {
  const start = Date.now();
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() - start > limitMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Alive and not a zombie waiting for its reaper.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch (_) {
    return false;
  }
}

// --- the install root -------------------------------------------------------------------

await check('make-install-root lays out node, the entry, the wrapper and the dependencies', () => {
  const made = spawnSync('sh', [path.join(here, 'make-install-root'), installRoot, '--full'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  for (const part of ['node/bin/node', 'drumvale/dist/index.js', 'bin/drumvale', 'drumvale/node_modules/zod', 'drumvale/manifest.json']) {
    assert.ok(fs.existsSync(path.join(installRoot, part)), part);
  }
  assert.ok(fs.statSync(path.join(installRoot, 'bin', 'drumvale')).mode & 0o100);
});

// --- command line -----------------------------------------------------------------------

await check('CLI answers in the formats the panel parses and records its argument vector', () => {
  fs.rmSync(recordFile, { force: true });
  scenario({});
  const status = runCli(['channels', 'status', '--json'], { NO_COLOR: '1', NODE_NO_WARNINGS: '1' });
  assert.equal(status.status, 0);
  const parsed = JSON.parse(status.stdout);
  assert.equal(parsed.channelAccounts.telegram[0].accountId, 'default');
  assert.equal(parsed.channelDefaultAccountId.telegram, 'default');

  const skills = JSON.parse(runCli(['skills', 'list', '--json']).stdout);
  assert.ok(skills.every((s) => typeof s.name === 'string' && 'hasDependencies' in s && 'dependenciesInstalled' in s));
  const info = JSON.parse(runCli(['skills', 'info', 'pdf-tools', '--json']).stdout);
  assert.equal(info.dependencies.length, 2);
  assert.equal(runCli(['skills', 'install-deps', 'pdf-tools']).status, 0);

  const logs = runCli(['channels', 'logs', '--lines=3']);
  assert.deepEqual(logs.stdout.trimEnd().split('\n'), ['[fake-gateway] log line 1', '[fake-gateway] log line 2', '[fake-gateway] log line 3']);
  assert.equal(runCli(['onboard', '--install-daemon']).status, 0);
  assert.equal(runCli(['--version']).stdout.trim(), '2026.1.0');
  for (const args of [
    ['channels', 'add', '--channel=telegram', '--account=bot1', '--bot-token=1:x y'],
    ['channels', 'remove', '--channel=telegram', '--account=bot1', '--delete'],
    ['channels', 'logout', '--channel=telegram'],
  ]) {
    assert.equal(runCli(args).status, 0, args.join(' '));
  }
  const noChannel = runCli(['channels', 'add', '--account=x']);
  assert.equal(noChannel.status, 1);
  assert.match(noChannel.stderr, /--channel/);
  const unknown = runCli(['frobnicate']);
  assert.equal(unknown.status, 1);
  assert.match(unknown.stderr, /unknown command 'frobnicate'/);

  const cli = records('cli');
  assert.deepEqual(cli[0].argv, ['channels', 'status', '--json']);
  assert.equal(cli[0].env.NO_COLOR, '1');
  assert.equal(cli[0].env.NODE_NO_WARNINGS, '1');
  assert.ok(cli.some((r) => r.argv.includes('--bot-token=1:x y')), 'an argument with a blank stays one element');
  if (fs.existsSync('/proc/self/cmdline')) {
    const entry = path.join(installRoot, 'drumvale', 'dist', 'index.js');
    assert.deepEqual(cli[0].cmdline.slice(1), [entry, 'channels', 'status', '--json']);
  } else {
    assert.equal(cli[0].cmdline, null);
  }
  assert.equal(cli[0].env.KESTRUN_CLI_SECRET_ARGS, null);
});

await check('CLI switches: exit code, stderr, replaced stdout, per command and from the scenario file', () => {
  const failing = runCli(['onboard', '--install-daemon'], {
    FAKE_GW_CLI_EXIT_ONBOARD: '1',
    FAKE_GW_CLI_STDERR_ONBOARD: 'Error: service manager unavailable\n',
  });
  assert.equal(failing.status, 1);
  assert.equal(failing.stderr, 'Error: service manager unavailable\n');

  scenario({ CLI_STDOUT_CHANNELS_STATUS: 'Warning: config reloaded\n{"channelAccounts":{}}\n' });
  const noisy = runCli(['channels', 'status', '--json']);
  assert.equal(noisy.stdout, 'Warning: config reloaded\n{"channelAccounts":{}}\n');
  scenario({ CLI_EXIT_ALL: 3 });
  assert.equal(runCli(['skills', 'list', '--json']).status, 3);
  scenario({ CLI_EXIT_CHANNELS_ADD: 4, CLI_ONLY_ACCOUNT: 'bad' });
  assert.equal(runCli(['channels', 'add', '--channel=telegram', '--account=bad']).status, 4);
  assert.equal(runCli(['channels', 'add', '--channel=telegram', '--account=good']).status, 0);
  assert.equal(runCli(['channels', 'add', '--channel=telegram']).status, 0, 'no account named: not that account');
  scenario({});
});

await check('CLI hang keeps running until killed; "child" leaves a grandchild in its process group', async () => {
  const child = spawn(path.join(installRoot, 'bin', 'drumvale'), ['channels', 'logs', '--lines=5'], {
    env: { ...baseEnv, FAKE_GW_CLI_HANG_CHANNELS_LOGS: 'child' },
    detached: true,
    stdio: 'ignore',
  });
  started.push(child.pid);
  const grandchild = await waitFor(() => records('child')[0], 'the grandchild');
  assert.ok(alive(grandchild.childPid));
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(child.exitCode, null, 'still running');
  process.kill(-child.pid, 'SIGKILL');
  await waitFor(() => !alive(grandchild.childPid), 'the grandchild to die with its group');
});

await check('bare drumvale launcher on the search path runs the fake', () => {
  const bin = path.join(scratch, 'path-bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(path.join(here, 'drumvale'), path.join(bin, 'drumvale'));
  const run = spawnSync('drumvale', ['--version'], {
    env: { ...baseEnv, PATH: `${bin}:${process.env.PATH}` },
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '2026.1.0');
});

// --- gateway run --force ------------------------------------------------------------------

fs.rmSync(recordFile, { force: true });
scenario({});
const gateway = spawn(path.join(installRoot, 'node', 'bin', 'node'), [
  '--unhandled-rejections=warn',
  path.join(installRoot, 'drumvale', 'dist', 'index.js'),
  'gateway',
  'run',
  '--force',
], {
  env: { ...baseEnv, FAKE_GW_PORT: '0', FAKE_GW_LOCK_DIR: lockDir, FAKE_GW_WRITE_SESSIONS: '1' },
  stdio: ['ignore', 'pipe', 'pipe'],
  detached: true,
});
started.push(gateway.pid);
let gatewayOut = '';
gateway.stdout.on('data', (d) => (gatewayOut += d));
gateway.stderr.on('data', (d) => (gatewayOut += d));
const listening = await waitFor(() => records('listen')[0], 'the gateway to listen');
const port = listening.port;
// The log line travels through a pipe and may arrive after the record.
await waitFor(() => gatewayOut.includes(`listening on ws://127.0.0.1:${port}`), 'the listening log line');

function request(method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, chunks, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('aborted', () => reject(Object.assign(new Error('aborted'), { chunks })));
      res.on('error', (error) => reject(Object.assign(error, { chunks })));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(typeof body === 'string' ? body : JSON.stringify(body));
    else req.end();
  });
}

const chatHeaders = (extra = {}) => ({
  'Content-Type': 'application/json',
  Authorization: `Bearer ${TOKEN}`,
  'x-drumvale-session-key': 'agent:main:kestrun:direct:dev1',
  ...extra,
});
const chatBody = (stream) => ({
  model: 'auto',
  messages: [
    { role: 'system', content: 'be brief' },
    { role: 'user', content: 'hi there' },
  ],
  stream,
});

function sseContent(text) {
  let content = '';
  let done = false;
  let finish = null;
  const comments = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line.startsWith(': ')) comments.push(line.slice(2));
    if (!line.startsWith('data: ')) continue;
    const data = line.slice(6);
    if (data === '[DONE]') {
      done = true;
      continue;
    }
    const choice = JSON.parse(data).choices[0];
    if (typeof choice.delta.content === 'string') content += choice.delta.content;
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  return { content, done, finish, comments };
}

await check('gateway run listens on the port switch, writes its lock file and logs to stdout', () => {
  assert.notEqual(port, 18789);
  assert.match(gatewayOut, new RegExp(`listening on ws://127.0.0.1:${port}`));
  const locks = fs.readdirSync(lockDir).filter((n) => n.startsWith('gateway.') && n.endsWith('.lock'));
  assert.equal(locks.length, 1);
  const run = records('cli')[0];
  assert.deepEqual(run.argv, ['gateway', 'run', '--force']);
  assert.deepEqual(run.execArgv, ['--unhandled-rejections=warn']);
});

await check('GET /v1/models answers 2xx without a token, and the status switch makes it fail', async () => {
  const models = await request('GET', '/v1/models');
  assert.equal(models.status, 200);
  assert.equal(JSON.parse(models.body).data[0].id, 'auto');
  scenario({ MODELS_STATUS: 401 });
  assert.equal((await request('GET', '/v1/models')).status, 401);
  scenario({});
});

await check('whole chat completion checks the token and records the session key', async () => {
  const reply = await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) });
  assert.equal(reply.status, 200);
  assert.equal(JSON.parse(reply.body).choices[0].message.content, 'Echo: hi there');

  const wrong = await request('POST', '/v1/chat/completions', {
    headers: chatHeaders({ Authorization: 'Bearer nope' }),
    body: chatBody(false),
  });
  assert.equal(wrong.status, 401);
  assert.ok(JSON.parse(wrong.body).error.message);

  const seen = records('http').filter((r) => r.path === '/v1/chat/completions');
  assert.equal(seen[0].headers['x-drumvale-session-key'], 'agent:main:kestrun:direct:dev1');
  assert.equal(seen[0].headers.authorization, `Bearer ${TOKEN}`);
  assert.deepEqual(seen[0].body.messages[1], { role: 'user', content: 'hi there' });

  const sessions = path.join(home, '.drumvale', 'agents', 'main', 'sessions');
  const index = JSON.parse(fs.readFileSync(path.join(sessions, 'sessions.json'), 'utf8'));
  const entry = index['agent:main:kestrun:direct:dev1'];
  assert.ok(fs.existsSync(path.join(sessions, `${entry.sessionId}.jsonl`)));
});

await check('whole chat switches: reply text, error body, raw body, status', async () => {
  const send = () => request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) });
  scenario({ REPLY: '你好' });
  assert.equal(JSON.parse((await send()).body).choices[0].message.content, '你好');
  scenario({ CHAT_ERROR: 'model overloaded' });
  assert.deepEqual(JSON.parse((await send()).body), { error: { message: 'model overloaded' } });
  scenario({ CHAT_RAW: '{"choices":[]}' });
  assert.equal((await send()).body, '{"choices":[]}');
  scenario({ CHAT_STATUS: 500, CHAT_BODY: 'internal trouble' });
  const failed = await send();
  assert.equal(failed.status, 500);
  assert.equal(failed.body, 'internal trouble');
  scenario({});
});

await check('bulk answers: an error page and a whole reply of exactly the size asked, made as they go', async () => {
  const send = (stream) => request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(stream) });
  scenario({ CHAT_STATUS: 502, CHAT_BULK_BYTES: 3 << 20 });
  for (const stream of [false, true]) {
    const page = await send(stream);
    assert.equal(page.status, 502);
    assert.equal(page.headers['content-length'], String(3 << 20));
    const bytes = Buffer.concat(page.chunks);
    assert.equal(bytes.length, 3 << 20);
    assert.ok(page.body.startsWith('<!DOCTYPE html>\u00e9\u00e9'));
  }
  scenario({ CHAT_BULK_BYTES: 2 << 20, CHAT_BULK_CHUNKED: 1 });
  const whole = await send(false);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['content-length'], undefined);
  assert.equal(Buffer.concat(whole.chunks).length, 2 << 20);
  assert.match(JSON.parse(whole.body).choices[0].message.content, /^x+$/);
  await waitFor(() => records('bulk').filter((r) => r.complete).length === 3, 'three bulk records');

  // A client that goes away ends the writing.
  scenario({ CHAT_BULK_BYTES: 1 << 30 });
  await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', headers: chatHeaders(), agent: false }, (res) => {
      res.once('data', () => {
        req.destroy();
        resolve();
      });
    });
    req.on('error', () => {});
    req.end(JSON.stringify(chatBody(false)));
  });
  const cut = await waitFor(() => records('bulk').find((r) => !r.complete), 'the record of the cut answer');
  assert.ok(cut.sent < 1 << 30);
  scenario({});
});

await check('streamed chat sends pieces, a finish reason and [DONE]', async () => {
  const reply = await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(true) });
  assert.equal(reply.status, 200);
  assert.match(reply.headers['content-type'], /^text\/event-stream/);
  const parsed = sseContent(reply.body);
  assert.equal(parsed.content, 'Echo: hi there');
  assert.equal(parsed.finish, 'stop');
  assert.ok(parsed.done);
  // The first content piece is recorded once, after the request.
  const chats = records('http').filter((r) => r.path === '/v1/chat/completions');
  const firsts = records('stream-first').filter((r) => r.user === 'hi there');
  assert.equal(firsts.length, 1);
  assert.ok(firsts[0].seq > chats[chats.length - 1].seq);
});

await check('streamed chat: pings, tool comments, CRLF, split UTF-8 and no final line feed', async () => {
  scenario({ REPLY: '你好世界', STREAM_PINGS: 2, STREAM_TOOL: 'web_search', STREAM_CRLF: 1, STREAM_SPLIT_UTF8: 1, STREAM_PIECE_CHARS: 2, STREAM_NO_FINAL_LF: 1 });
  const reply = await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(true) });
  const parsed = sseContent(reply.body);
  assert.equal(parsed.content, '你好世界');
  assert.deepEqual(parsed.comments, ['ping', 'ping', 'tool:web_search']);
  assert.ok(reply.body.includes('\r\n'));
  assert.ok(reply.body.endsWith('data: [DONE]'));
  // Some chunk of the body must end inside a character.
  const broken = reply.chunks.filter((chunk) => {
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(chunk);
      return false;
    } catch (_) {
      return true;
    }
  });
  assert.ok(broken.length > 0, `no chunk split a character (${reply.chunks.length} chunks)`);
  scenario({});
});

await check('streamed chat: mid-stream close, silence, raw steps from a file', async () => {
  // The first n pieces arrive before the cut, and nothing after them.
  for (const [after, delivered] of [[0, ''], [1, 'Ec'], [3, 'Echo: ']]) {
    scenario({ STREAM_CLOSE_AFTER: after, STREAM_PIECE_CHARS: 2 });
    const cut = await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(true) }).then(
      () => assert.fail('the body ended normally'),
      (error) => error,
    );
    const text = Buffer.concat(cut.chunks || []).toString('utf8');
    const parsed = sseContent(text);
    assert.equal(parsed.content, delivered, `after ${after}`);
    assert.ok(!parsed.done, `after ${after}`);
    assert.ok(text.includes('"role":"assistant"'), `after ${after}`);
  }

  scenario({ STREAM_SILENT_AFTER: 1, STREAM_PIECE_CHARS: 2 });
  const silent = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', headers: chatHeaders(), agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('error', () => {});
      setTimeout(() => {
        resolve(text);
        req.destroy();
      }, 300);
    });
    req.on('error', () => {});
    req.on('close', () => {});
    req.end(JSON.stringify(chatBody(true)));
    setTimeout(() => reject(new Error('no headers')), 5000);
  });
  assert.ok(silent.includes('"content":"Ec"'));
  assert.ok(!silent.includes('[DONE]'));

  const rawFile = path.join(scratch, 'raw-stream.json');
  fs.writeFileSync(rawFile, JSON.stringify(['data: {"choices":[{"delta":{"content":"', { hex: 'e4' }, { delayMs: 30 }, { hex: 'b8ad' }, '"},"finish_reason":null}]}\n', 'data: [DONE]\n']));
  scenario({ STREAM_RAW_FILE: rawFile });
  const raw = await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(true) });
  assert.equal(sseContent(raw.body).content, '中');
  scenario({});
});

await check('chat: silent reply, slow or held headers and dropped first request', async () => {
  scenario({ CHAT_SILENT: 1 });
  const silent = await Promise.race([
    request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) }).then(() => 'answered', () => 'failed'),
    new Promise((resolve) => setTimeout(() => resolve('silent'), 300)),
  ]);
  assert.equal(silent, 'silent');

  scenario({ CHAT_DROP_FIRST: 1 });
  await assert.rejects(request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) }));
  assert.equal((await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) })).status, 200);

  scenario({ HEADERS_DELAY_MS: 200 });
  const start = Date.now();
  assert.equal((await request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) })).status, 200);
  assert.ok(Date.now() - start >= 190);

  // Held until the switch is cleared: answered only after that.
  scenario({ HEADERS_HOLD: 1 });
  let released = false;
  const held = request('POST', '/v1/chat/completions', { headers: chatHeaders(), body: chatBody(false) }).then((r) => [released, r.status]);
  await new Promise((resolve) => setTimeout(resolve, 100));
  released = true;
  scenario({});
  assert.deepEqual(await held, [true, 200]);
  scenario({});
});

// A minimal WebSocket client on a raw socket, to send what browsers do not: fragments.
function rawWebSocket() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const frames = [];
    socket.on('error', reject);
    socket.on('connect', () =>
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`),
    );
    socket.on('data', (data) => {
      buffer = Buffer.concat([buffer, data]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString();
        const expected = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
        if (!head.startsWith('HTTP/1.1 101') || !head.includes(`Sec-WebSocket-Accept: ${expected}`)) return reject(new Error(head));
        upgraded = true;
        buffer = buffer.subarray(end + 4);
        resolve({ socket, frames, send });
      }
      while (buffer.length >= 2) {
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) break;
          length = buffer.readUInt16BE(2);
          offset = 4;
        }
        if (buffer.length < offset + length) break;
        frames.push({ opcode: buffer[0] & 0x0f, payload: buffer.subarray(offset, offset + length) });
        buffer = buffer.subarray(offset + length);
      }
    });
    function send(opcode, fin, payload) {
      const mask = crypto.randomBytes(4);
      const masked = Buffer.from(payload);
      for (let i = 0; i < masked.length; i += 1) masked[i] ^= mask[i & 3];
      const head =
        masked.length < 126
          ? Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | masked.length])
          : Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | 126, masked.length >> 8, masked.length & 0xff]);
      socket.write(Buffer.concat([head, mask, masked]));
    }
  });
}

function openSocket() {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  const inbox = [];
  const waiters = [];
  socket.addEventListener('message', (event) => {
    const message = JSON.parse(event.data);
    const waiter = waiters.findIndex((w) => w.match(message));
    if (waiter >= 0) waiters.splice(waiter, 1)[0].resolve(message);
    else inbox.push(message);
  });
  const next = (match, limitMs = 5000) => {
    const found = inbox.findIndex(match);
    if (found >= 0) return Promise.resolve(inbox.splice(found, 1)[0]);
    return new Promise((resolve, reject) => {
      waiters.push({ match, resolve });
      setTimeout(() => reject(new Error('no such message')), limitMs);
    });
  };
  return { socket, next, send: (value) => socket.send(JSON.stringify(value)) };
}

const connectRequest = (token) => ({
  type: 'req',
  method: 'connect',
  id: '0',
  params: {
    minProtocol: 3,
    maxProtocol: 3,
    client: { id: 'webchat', displayName: 'drumvale Panel', version: '1.0.0', platform: 'web', mode: 'webchat' },
    auth: { token },
  },
});

await check('WebSocket: challenge, connect with a wrong token is refused, with the right one accepted', async () => {
  const ws = openSocket();
  const challenge = await ws.next((m) => m.type === 'event');
  assert.equal(challenge.event, 'connect.challenge');
  assert.equal(typeof challenge.payload.nonce, 'string');
  ws.send(connectRequest('wrong'));
  const refused = await ws.next((m) => m.id === '0');
  assert.equal(refused.ok, false);
  assert.ok(refused.error.message);
  ws.socket.close();

  const ok = openSocket();
  await ok.next((m) => m.type === 'event');
  ok.send(connectRequest(TOKEN));
  assert.equal((await ok.next((m) => m.id === '0')).ok, true);
  ok.socket.close();
});

await check('WebSocket: QR login start and wait, the scenario list per call, pairing', async () => {
  scenario({ WS_LOGIN_START: 'message:status 515: restart required|qr', WS_LOGIN_WAIT: 'connected' });
  const ws = openSocket();
  await ws.next((m) => m.type === 'event');
  ws.send(connectRequest(TOKEN));
  await ws.next((m) => m.id === '0');
  const params = { accountId: 'default', force: true, timeoutMs: 180000 };
  ws.send({ type: 'req', id: '1', method: 'web.login.start', params });
  assert.deepEqual((await ws.next((m) => m.id === '1')).payload, { message: 'status 515: restart required' });
  ws.send({ type: 'req', id: '3', method: 'web.login.start', params });
  const qr = await ws.next((m) => m.id === '3');
  assert.match(qr.payload.qrDataUrl, /^data:image\/png;base64,/);
  ws.send({ type: 'req', id: '4', method: 'web.login.wait', params: { accountId: 'default', timeoutMs: 180000 } });
  assert.equal((await ws.next((m) => m.id === '4')).payload.connected, true);
  ws.send({ type: 'req', id: '1', method: 'web.login.pair', params: { phoneNumber: '15551234567', accountId: 'default', timeoutMs: 60000 } });
  assert.equal((await ws.next((m) => m.id === '1')).payload.pairingCode, 'ABCD1234');
  ws.send({ type: 'req', id: '9', method: 'web.nothing' });
  assert.equal((await ws.next((m) => m.id === '9')).ok, false);
  ws.socket.close();

  const inbound = records('ws').filter((r) => r.dir === 'in' && r.frame.method === 'web.login.pair');
  assert.equal(inbound[0].frame.params.phoneNumber, '15551234567');
  scenario({});
});

await check('WebSocket framing: fragmented masked text, ping answered by pong, server pings', async () => {
  scenario({ WS_NO_CHALLENGE: 1, WS_PING_MS: 50, TOKEN: 'other' });
  const raw = await rawWebSocket();
  const text = Buffer.from(JSON.stringify(connectRequest('other')));
  raw.send(0x1, false, text.subarray(0, 10));
  raw.send(0x0, false, text.subarray(10, 20));
  raw.send(0x0, true, text.subarray(20));
  raw.send(0x9, true, Buffer.from('hello'));
  await waitFor(() => raw.frames.some((f) => f.opcode === 0x1), 'the connect answer');
  const answer = JSON.parse(raw.frames.find((f) => f.opcode === 0x1).payload.toString());
  assert.equal(answer.ok, true);
  await waitFor(() => raw.frames.some((f) => f.opcode === 0xa && f.payload.toString() === 'hello'), 'the pong');
  await waitFor(() => raw.frames.some((f) => f.opcode === 0x9), 'a server ping');
  raw.socket.destroy();
  scenario({});
});

await check('a second gateway on a taken port fails with exit 1', () => {
  const second = runCli(['gateway', 'run', '--force'], { FAKE_GW_PORT: String(port) });
  assert.equal(second.status, 1);
  assert.match(second.stderr, /already in use/);
});

await check('SIGTERM stops the gateway and removes its lock file', async () => {
  gateway.kill('SIGTERM');
  await new Promise((resolve) => gateway.once('exit', resolve));
  assert.equal(fs.readdirSync(lockDir).length, 0);
});

await check('gateway run exits at once with the exit switch, its stderr text and bytes', () => {
  const failed = runCli(['gateway', 'run', '--force'], {
    FAKE_GW_PORT: '0',
    FAKE_GW_CLI_EXIT_GATEWAY_RUN: '1',
    FAKE_GW_CLI_STDERR_GATEWAY_RUN: 'Error: Cannot find module express\n',
  });
  assert.equal(failed.status, 1);
  assert.equal(failed.stderr, 'Error: Cannot find module express\n');
  const binary = runCli(
    ['gateway', 'run', '--force'],
    {
      FAKE_GW_PORT: '0',
      FAKE_GW_CLI_EXIT_GATEWAY_RUN: '3',
      FAKE_GW_CLI_STDERR_GATEWAY_RUN: 'good\n',
      FAKE_GW_CLI_STDERR_HEX_GATEWAY_RUN: 'fffec3',
    },
    'buffer',
  );
  assert.equal(binary.status, 3);
  assert.deepEqual(binary.stderr, Buffer.from([...Buffer.from('good\n'), 0xff, 0xfe, 0xc3]), 'raw bytes, not UTF-8');
});

if (gateway.exitCode === null) gateway.kill('SIGKILL');
console.log(failures === 0 ? 'fake gateway self-test passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
