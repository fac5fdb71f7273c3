#!/usr/bin/env node
// Fake Drumvale gateway for the panel's tests: the gateway's command line, its HTTP
// interface (model list, chat completions whole and streamed) and its WebSocket login
// methods, on 127.0.0.1 only. Plain Node.js, no packages: the file may be copied or
// linked to <install root>/drumvale/dist/index.js and run by <install root>/node/bin/node.
//
// Every behaviour can be bent by FAKE_GW_* environment variables, or by a JSON file named
// by FAKE_GW_SCENARIO_FILE that is read afresh on every use (so a test can change the
// scenario of a running gateway). Every invocation, HTTP request and WebSocket frame is
// appended as one JSON line to the file named by FAKE_GW_RECORD. See ../README.md.
'use strict';

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const PREFIX = 'FAKE_GW_';
const DEFAULT_PORT = 18789;
const DEFAULT_VERSION = '2026.1.0';
const PROTOCOL = 3;
const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const WS_MAX_MESSAGE = 16 * 1024 * 1024;
// A 1x1 PNG: enough for an <img> to load.
const QR_DATA_URL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// ---------------------------------------------------------------------------------------
// Scenario switches and the record

// A switch by its name without the prefix: the scenario file wins over the environment.
// The file's keys may carry the prefix or not; non-text values are turned into text
// (objects and arrays as JSON). A null in the file unsets the switch.
function setting(name) {
  const file = process.env[PREFIX + 'SCENARIO_FILE'];
  if (file) {
    let scenario = null;
    try {
      scenario = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (_) {
      scenario = null;
    }
    if (scenario && typeof scenario === 'object') {
      for (const key of [name, PREFIX + name]) {
        if (Object.prototype.hasOwnProperty.call(scenario, key)) {
          const value = scenario[key];
          if (value === null) return undefined;
          return typeof value === 'string' ? value : JSON.stringify(value);
        }
      }
    }
  }
  return process.env[PREFIX + name];
}

function intSetting(name, fallback) {
  const text = setting(name);
  if (text === undefined || text === '') return fallback;
  const value = Number.parseInt(text, 10);
  return Number.isNaN(value) ? fallback : value;
}

function flag(name) {
  const text = setting(name);
  return text !== undefined && text !== '' && text !== '0' && text !== 'false';
}

let recordSeq = 0;
function record(entry) {
  const file = process.env[PREFIX + 'RECORD'];
  if (!file) return;
  recordSeq += 1;
  const line = JSON.stringify({ seq: recordSeq, time: new Date().toISOString(), pid: process.pid, ...entry });
  try {
    fs.appendFileSync(file, line + '\n');
  } catch (_) {
    // A record that cannot be written must not change what the gateway answers.
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------
// The gateway's state directory and configuration, found the way the gateway finds them

function homeDir() {
  return process.env.HOME || require('os').homedir();
}

function stateDir() {
  if (process.env.DRUMVALE_STATE_DIR !== undefined) return process.env.DRUMVALE_STATE_DIR;
  return path.join(homeDir(), '.drumvale');
}

function readConfig() {
  for (const name of ['drumvale.json', 'drumvale.json5', 'config.json', 'config.json5']) {
    const file = path.join(stateDir(), name);
    if (!fs.existsSync(file)) continue;
    try {
      const value = JSON.parse(fs.readFileSync(file, 'utf8'));
      return value && typeof value === 'object' ? value : {};
    } catch (_) {
      return {};
    }
  }
  return {};
}

// The token every HTTP and WebSocket client must present, or null for none.
function expectedToken() {
  if (setting('AUTH') === 'off') return null;
  const fromSwitch = setting('TOKEN');
  if (fromSwitch !== undefined) return fromSwitch;
  const config = readConfig();
  const token = config.gateway && config.gateway.auth && config.gateway.auth.token;
  return typeof token === 'string' ? token : null;
}

function gatewayVersion() {
  return setting('VERSION') || DEFAULT_VERSION;
}

// ---------------------------------------------------------------------------------------
// Command line

const SAMPLE_CHANNELS_STATUS = {
  channelAccounts: {
    telegram: [
      { accountId: 'default', name: 'Fake Bot', enabled: true, configured: true, linked: true, connected: true },
    ],
    whatsapp: [{ accountId: 'default', enabled: true, configured: true, linked: false, connected: false }],
  },
  channelDefaultAccountId: { telegram: 'default', whatsapp: 'default' },
};

const SAMPLE_SKILLS = [
  {
    name: 'web-search',
    description: 'Search the web',
    enabled: true,
    bundled: true,
    hasDependencies: false,
    dependenciesInstalled: true,
    path: null,
    version: '1.0.0',
  },
  {
    name: 'bash',
    description: 'Run shell commands',
    enabled: true,
    bundled: true,
    hasDependencies: false,
    dependenciesInstalled: true,
    path: null,
    version: '1.0.0',
  },
  {
    name: 'pdf-tools',
    description: 'Read and write PDF files',
    enabled: false,
    bundled: false,
    hasDependencies: true,
    dependenciesInstalled: false,
    path: '/fake/skills/pdf-tools',
    version: '0.3.1',
  },
];

function optionValue(args, name) {
  const prefix = `--${name}=`;
  for (let i = 0; i < args.length; i += 1) {
    if (args[i].startsWith(prefix)) return args[i].slice(prefix.length);
    if (args[i] === `--${name}` && i + 1 < args.length) return args[i + 1];
  }
  return undefined;
}

function commandKey(words) {
  if (words.length === 0) return '';
  const group = ['gateway', 'channels', 'skills', 'daemon'].includes(words[0]);
  const parts = group && words.length > 1 ? words.slice(0, 2) : words.slice(0, 1);
  return parts.join('_').toUpperCase().replace(/[^A-Z0-9]/g, '_');
}

// The account a run names with --account=, or undefined; set by runCli.
let cliAccount;

function cliSetting(kind, key) {
  // FAKE_GW_CLI_ONLY_ACCOUNT limits the per-command switches to runs for that account.
  const only = setting('CLI_ONLY_ACCOUNT');
  if (only !== undefined && only !== cliAccount) return undefined;
  const value = setting(`CLI_${kind}_${key}`);
  return value !== undefined ? value : setting(`CLI_${kind}_ALL`);
}

function missing(option) {
  return { stdout: '', stderr: `error: required option '--${option} <${option}>' not specified\n`, exit: 1 };
}

// The default answer of each command: {stdout, stderr, exit}.
function defaultAnswer(key, words, args) {
  const json = args.includes('--json');
  const channel = optionValue(args, 'channel');
  const account = optionValue(args, 'account') || 'default';
  switch (key) {
    case 'VERSION':
      return { stdout: `${gatewayVersion()}\n`, stderr: '', exit: 0 };
    case 'ONBOARD':
      if (!args.includes('--install-daemon')) return { stdout: 'Onboarding complete.\n', stderr: '', exit: 0 };
      return { stdout: 'Gateway daemon installed.\n', stderr: '', exit: 0 };
    case 'CHANNELS_LOGS': {
      const count = Number.parseInt(optionValue(args, 'lines') || '200', 10);
      const lines = [];
      for (let i = 1; i <= (Number.isNaN(count) ? 0 : count); i += 1) lines.push(`[fake-gateway] log line ${i}`);
      return { stdout: lines.map((line) => line + '\n').join(''), stderr: '', exit: 0 };
    }
    case 'CHANNELS_STATUS':
      if (json) return { stdout: JSON.stringify(SAMPLE_CHANNELS_STATUS, null, 2) + '\n', stderr: '', exit: 0 };
      return { stdout: 'Telegram default: linked, connected\nWhatsApp default: not linked\n', stderr: '', exit: 0 };
    case 'CHANNELS_ADD':
      if (!channel) return missing('channel');
      return { stdout: `Added ${channel} account ${account}.\n`, stderr: '', exit: 0 };
    case 'CHANNELS_REMOVE':
      if (!channel) return missing('channel');
      return { stdout: `Removed ${channel} account ${account}.\n`, stderr: '', exit: 0 };
    case 'CHANNELS_LOGOUT':
      if (!channel) return missing('channel');
      return { stdout: `Logged out of ${channel} account ${account}.\n`, stderr: '', exit: 0 };
    case 'CHANNELS_LOGIN': {
      const target = channel || words[2];
      if (!target) return missing('channel');
      return { stdout: `Scan the QR code to link ${target} account ${account}.\nLinked.\n`, stderr: '', exit: 0 };
    }
    case 'SKILLS_LIST':
      if (json) return { stdout: JSON.stringify(SAMPLE_SKILLS, null, 2) + '\n', stderr: '', exit: 0 };
      return { stdout: SAMPLE_SKILLS.map((s) => `${s.name}\t${s.enabled ? 'enabled' : 'disabled'}\n`).join(''), stderr: '', exit: 0 };
    case 'SKILLS_INFO': {
      const name = words[2];
      if (!name) return { stdout: '', stderr: "error: missing required argument 'name'\n", exit: 1 };
      const info = {
        name,
        dependencies: [
          { name: 'ripgrep', required: true, installed: true, version: '14.1.0' },
          { name: 'jq', required: false, installed: false, version: null },
        ],
      };
      return { stdout: json ? JSON.stringify(info, null, 2) + '\n' : `${name}: 2 dependencies\n`, stderr: '', exit: 0 };
    }
    case 'SKILLS_INSTALL_DEPS': {
      const name = words[2];
      if (!name) return { stdout: '', stderr: "error: missing required argument 'name'\n", exit: 1 };
      return { stdout: `Installed dependencies of ${name}.\n`, stderr: '', exit: 0 };
    }
    default:
      return { stdout: '', stderr: `error: unknown command '${words.join(' ')}'\n`, exit: 1 };
  }
}

function hangForever() {
  setInterval(() => {}, 1 << 30);
}

// The process's real argument vector as the system shows it to other users (Linux:
// /proc/self/cmdline, NUL-separated), null where there is no such file. Unlike
// process.argv, a preload cannot change it.
function systemCmdline() {
  try {
    const raw = fs.readFileSync('/proc/self/cmdline', 'utf8');
    return raw.endsWith('\0') ? raw.slice(0, -1).split('\0') : raw.split('\0');
  } catch {
    return null;
  }
}

async function runCli(args) {
  record({
    kind: 'cli',
    argv: args,
    execArgv: process.execArgv,
    cmdline: systemCmdline(),
    cwd: process.cwd(),
    env: {
      NO_COLOR: process.env.NO_COLOR ?? null,
      NODE_NO_WARNINGS: process.env.NODE_NO_WARNINGS ?? null,
      PATH: process.env.PATH ?? null,
      NODE_OPTIONS: process.env.NODE_OPTIONS ?? null,
      KESTRUN_CLI_SECRET_ARGS: process.env.KESTRUN_CLI_SECRET_ARGS ?? null,
    },
  });

  cliAccount = optionValue(args, 'account');
  const words = args.filter((arg) => !arg.startsWith('-'));
  const key = args.includes('--version') || args.includes('-V') ? 'VERSION' : commandKey(words);

  const delay = Number.parseInt(cliSetting('DELAY_MS', key) || '0', 10);
  if (delay > 0) await sleep(delay);

  const hang = cliSetting('HANG', key);
  if (hang && hang !== '0') {
    if (hang === 'child') {
      // A grandchild in the same process group, so tests can see that a time-out kills
      // the whole group and not only the process it started.
      const child = childProcess.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], {
        stdio: 'ignore',
      });
      record({ kind: 'child', childPid: child.pid });
    }
    process.stdout.write(`[fake-gateway] ${words.join(' ')}: hanging\n`);
    hangForever();
    return;
  }

  const exitOverride = cliSetting('EXIT', key);
  const stdoutOverride = cliSetting('STDOUT', key);
  const stderrExtra = extraStderr(key);

  if (key === 'GATEWAY_RUN' && exitOverride === undefined) {
    if (stderrExtra.length > 0) process.stderr.write(stderrExtra);
    await runGateway(args);
    return;
  }

  const answer = key === 'GATEWAY_RUN' ? { stdout: '', stderr: '', exit: 0 } : defaultAnswer(key, words, args);
  const stdout = stdoutOverride !== undefined ? stdoutOverride : answer.stdout;
  const stderr = Buffer.concat([Buffer.from(answer.stderr, 'utf8'), stderrExtra]);
  const exit = exitOverride !== undefined ? Number.parseInt(exitOverride, 10) || 0 : answer.exit;
  if (stdout) process.stdout.write(stdout);
  if (stderr.length > 0) process.stderr.write(stderr);
  process.exitCode = exit;
}

// What a run adds to its standard error: the STDERR switch's text, then the STDERR_HEX
// switch's bytes as they are (output that is not UTF-8, which no environment text carries).
function extraStderr(key) {
  const text = cliSetting('STDERR', key) || '';
  const hex = cliSetting('STDERR_HEX', key) || '';
  return Buffer.concat([Buffer.from(text, 'utf8'), Buffer.from(hex, 'hex')]);
}

// ---------------------------------------------------------------------------------------
// gateway run --force

let chatCount = 0;
const dropState = { value: '', used: 0 };
const loginCounters = { start: 0, wait: 0, pair: 0 };

function log(line) {
  process.stdout.write(`${new Date().toISOString()} [gateway] ${line}\n`);
}

// GATEWAY_PRINT: [[stream, text], ...] written in this order, each by itself, to standard
// output ("out") or error ("err"), waiting for each write before the next, so the two
// streams interleave in the log exactly as listed.
async function printSteps() {
  const steps = setting('GATEWAY_PRINT');
  if (steps === undefined) return;
  for (const [stream, text] of JSON.parse(steps)) {
    const target = stream === 'err' ? process.stderr : process.stdout;
    await new Promise((resolve) => target.write(text, resolve));
  }
}

async function runGateway(args) {
  const config = readConfig();
  const configPort = config.gateway && Number.isInteger(config.gateway.port) ? config.gateway.port : undefined;
  const port = intSetting('PORT', configPort !== undefined ? configPort : DEFAULT_PORT);

  log(`starting fake gateway ${gatewayVersion()} (force=${args.includes('--force')})`);
  const listenDelay = intSetting('LISTEN_DELAY_MS', 0);
  if (listenDelay > 0) await sleep(listenDelay);

  const servers = [];
  let lockFile = null;

  const shutdown = (code) => {
    for (const server of servers) server.close();
    if (lockFile) {
      try {
        fs.unlinkSync(lockFile);
      } catch (_) {
        // Already gone.
      }
    }
    log('stopped');
    process.exit(code);
  };
  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGINT', () => shutdown(0));

  const main = makeServer('main');
  servers.push(main);
  main.on('error', (error) => {
    if (error.code === 'EADDRINUSE') {
      process.stderr.write(`Gateway failed to start: port ${port} is already in use (127.0.0.1)\n`);
    } else {
      process.stderr.write(`Gateway failed to start: ${error.message}\n`);
    }
    process.exit(1);
  });
  main.listen(port, '127.0.0.1', () => {
    const actual = main.address().port;
    // The lock file exists before anyone is told the gateway listens.
    const lockDir = setting('LOCK_DIR');
    if (lockDir) {
      fs.mkdirSync(lockDir, { recursive: true });
      lockFile = path.join(lockDir, `gateway.${crypto.randomBytes(4).toString('hex')}.lock`);
      fs.writeFileSync(lockFile, JSON.stringify({ pid: process.pid, port: actual }) + '\n');
    }
    log(`listening on ws://127.0.0.1:${actual} (PID ${process.pid})`);
    record({ kind: 'listen', role: 'main', port: actual });
    printSteps();
  });

  const secondPort = setting('SECOND_PORT');
  if (secondPort !== undefined && secondPort !== '') {
    const second = makeServer('second');
    servers.push(second);
    second.on('error', (error) => process.stderr.write(`Second port failed: ${error.message}\n`));
    second.listen(Number.parseInt(secondPort, 10), '127.0.0.1', () => {
      record({ kind: 'listen', role: 'second', port: second.address().port });
    });
  }
}

function makeServer(role) {
  const server = http.createServer((req, res) => handleHttp(role, req, res));
  server.requestTimeout = 0;
  server.on('upgrade', (req, socket, head) => handleUpgrade(req, socket, head));
  server.on('clientError', (_error, socket) => socket.destroy());
  return server;
}

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length });
  res.end(body);
}

function handleHttp(role, req, res) {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('error', () => {});
  res.on('error', () => {});
  req.on('end', () => {
    const raw = Buffer.concat(chunks);
    const text = raw.toString('utf8');
    let body;
    let bodyOk = false;
    if (text.length > 0) {
      try {
        body = JSON.parse(text);
        bodyOk = true;
      } catch (_) {
        body = undefined;
      }
    }
    const entry = { kind: 'http', role, method: req.method, path: req.url, headers: req.headers };
    if (bodyOk) entry.body = body;
    else if (text.length > 0) entry.bodyText = text;
    record(entry);

    if (flag('HTTP_HANG')) return; // accepted, never answered
    const url = req.url.split('?')[0];
    if (role === 'main' && req.method === 'GET' && url === '/v1/models') return answerModels(res);
    if (role === 'main' && req.method === 'POST' && url === '/v1/chat/completions') {
      return answerChat(req, res, bodyOk ? body : undefined, text).catch(() => res.destroy());
    }
    sendJson(res, 404, { error: { message: `Not found: ${req.method} ${url}` } });
  });
}

function answerModels(res) {
  const status = intSetting('MODELS_STATUS', 200);
  if (status < 200 || status > 299) {
    return sendJson(res, status, { error: { message: `Fake gateway model list status ${status}` } });
  }
  sendJson(res, 200, {
    object: 'list',
    data: [{ id: 'auto', object: 'model', created: 0, owned_by: 'drumvale' }],
  });
}

function lastUserText(messages) {
  if (!Array.isArray(messages)) return '';
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message && message.role === 'user' && typeof message.content === 'string') return message.content;
  }
  return '';
}

async function answerChat(req, res, body, text) {
  chatCount += 1;
  // Drop the connection without an answer for the first N chat requests, counted from
  // the start or from the last change of the switch's value.
  const dropValue = setting('CHAT_DROP_FIRST') || '';
  if (dropValue !== dropState.value) Object.assign(dropState, { value: dropValue, used: 0 });
  if (dropState.used < (Number.parseInt(dropValue, 10) || 0)) {
    dropState.used += 1;
    req.socket.destroy();
    return;
  }

  const headersDelay = intSetting('HEADERS_DELAY_MS', 0);
  if (headersDelay > 0) await sleep(headersDelay);
  while (flag('HEADERS_HOLD') && !req.socket.destroyed) await sleep(20); // until the switch is cleared
  if (flag('CHAT_SILENT')) return; // the request stays open, no status line ever comes

  const token = expectedToken();
  if (token !== null && req.headers.authorization !== `Bearer ${token}`) {
    return sendJson(res, 401, { error: { message: 'Unauthorized: invalid gateway token', type: 'unauthorized' } });
  }
  const expectedKey = setting('EXPECT_SESSION_KEY');
  const sessionKey = req.headers['x-drumvale-session-key'];
  if (expectedKey !== undefined && sessionKey !== expectedKey) {
    return sendJson(res, 400, {
      error: { message: `Unexpected session key: ${sessionKey === undefined ? '(none)' : sessionKey}` },
    });
  }
  if (body === undefined || typeof body !== 'object' || body === null) {
    return sendJson(res, 400, { error: { message: text ? 'Invalid JSON body' : 'Missing request body' } });
  }

  const status = intSetting('CHAT_STATUS', 200);
  const bulk = intSetting('CHAT_BULK_BYTES', 0);
  if (bulk > 0) return sendBulk(res, status, bulk, body.stream === true);
  if (status < 200 || status > 299) {
    const custom = setting('CHAT_BODY');
    const errorBody = Buffer.from(
      custom !== undefined ? custom : JSON.stringify({ error: { message: `Fake gateway error ${status}` } }),
    );
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': errorBody.length });
    res.end(errorBody);
    return;
  }

  const userText = lastUserText(body.messages);
  const reply = setting('REPLY') !== undefined ? setting('REPLY') : `Echo: ${userText || '(nothing)'}`;
  writeSessionFiles(sessionKey || 'main', userText, reply);

  if (body.stream === true) return streamChat(req, res, reply, userText);

  const raw = setting('CHAT_RAW');
  if (raw !== undefined) {
    const bytes = Buffer.from(raw);
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': bytes.length });
    res.end(bytes);
    return;
  }
  const errorMessage = setting('CHAT_ERROR');
  if (errorMessage !== undefined) return sendJson(res, 200, { error: { message: errorMessage } });
  sendJson(res, 200, {
    id: `chatcmpl-fake-${chatCount}`,
    object: 'chat.completion',
    created: Math.floor(Date.now() / 1000),
    model: 'auto',
    choices: [{ index: 0, message: { role: 'assistant', content: reply }, finish_reason: 'stop' }],
  });
}

// A chat answer of `total` bytes made while it is sent, never held whole: an error page
// (`<!DOCTYPE html>` and then `é` over and over) for a non-2xx status, else a whole reply
// whose one choice's content is `x` over and over, or for a streamed request one `data:`
// line of that content (then its end and `[DONE]`). Written as fast as the client reads;
// a `bulk` record tells how many bytes went out and whether the body was sent to its end.
async function sendBulk(res, status, total, streamed) {
  const error = status < 200 || status > 299;
  const line = !error && streamed;
  const head = Buffer.from(
    error ? '<!DOCTYPE html>' : line ? 'data: {"choices":[{"delta":{"content":"' : '{"choices":[{"message":{"role":"assistant","content":"',
  );
  const tail = Buffer.from(error ? '' : line ? '"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n' : '"}}]}');
  const block = Buffer.from((error ? 'é' : 'x').repeat(error ? 1 << 19 : 1 << 20)); // 1 MiB
  const type = error ? 'text/html' : line ? 'text/event-stream' : 'application/json';
  const headers = { 'Content-Type': `${type}; charset=utf-8` };
  if (!flag('CHAT_BULK_CHUNKED')) headers['Content-Length'] = total;
  let gone = false;
  res.on('close', () => {
    gone = true;
  });
  res.writeHead(status, headers);
  let sent = 0;
  const write = async (bytes) => {
    sent += bytes.length;
    if (!res.write(bytes)) await new Promise((resolve) => {
      res.once('drain', resolve);
      res.once('close', resolve);
    });
  };
  await write(head.subarray(0, total));
  while (!gone && sent < total - tail.length) await write(block.subarray(0, Math.min(block.length, total - tail.length - sent)));
  if (gone) return record({ kind: 'bulk', status, sent, complete: false });
  res.end(tail.subarray(0, Math.max(0, total - sent)), () => record({ kind: 'bulk', status, sent: total, complete: true }));
}

// The stream as a list of steps: {bytes}, {delay}, {close} (drop the connection),
// {silent} (stop writing, keep the connection open).
function streamSteps(reply) {
  const rawFile = setting('STREAM_RAW_FILE');
  if (rawFile) {
    const steps = [];
    for (const item of JSON.parse(fs.readFileSync(rawFile, 'utf8'))) {
      if (typeof item === 'string') steps.push({ bytes: Buffer.from(item, 'utf8') });
      else if (item && typeof item.hex === 'string') steps.push({ bytes: Buffer.from(item.hex, 'hex') });
      else if (item && Number.isInteger(item.delayMs)) steps.push({ delay: item.delayMs });
      else if (item && item.close) steps.push({ close: true });
      else if (item && item.silent) steps.push({ silent: true });
    }
    return steps;
  }

  const eol = flag('STREAM_CRLF') ? '\r\n' : '\n';
  const id = `chatcmpl-fake-${chatCount}`;
  const created = Math.floor(Date.now() / 1000);
  const chunkLine = (delta, finish) =>
    'data: ' +
    JSON.stringify({ id, object: 'chat.completion.chunk', created, model: 'auto', choices: [{ index: 0, delta, finish_reason: finish }] }) +
    eol;

  const lines = [];
  for (let i = 0; i < intSetting('STREAM_PINGS', 0); i += 1) lines.push({ text: ': ping' + eol });
  const tool = setting('STREAM_TOOL');
  if (tool) lines.push({ text: `: tool:${tool}` + eol });
  lines.push({ text: chunkLine({ role: 'assistant' }, null) });

  const size = Math.max(1, intSetting('STREAM_PIECE_CHARS', 8));
  const characters = Array.from(reply);
  const pieces = [];
  for (let i = 0; i < characters.length; i += size) pieces.push(characters.slice(i, i + size).join(''));
  if (pieces.length === 0) pieces.push('');
  const finish = flag('STREAM_NO_FINISH') ? null : 'stop';
  const closeAfter = intSetting('STREAM_CLOSE_AFTER', -1);
  const silentAfter = intSetting('STREAM_SILENT_AFTER', -1);
  pieces.forEach((piece, index) => {
    if (index === closeAfter) lines.push({ close: true });
    if (index === silentAfter) lines.push({ silent: true });
    lines.push({ text: chunkLine({ content: piece }, index === pieces.length - 1 ? finish : null), piece: true });
  });
  if (closeAfter >= pieces.length) lines.push({ close: true });
  if (silentAfter >= pieces.length) lines.push({ silent: true });
  if (!flag('STREAM_NO_DONE')) lines.push({ text: 'data: [DONE]' + (flag('STREAM_NO_FINAL_LF') ? '' : eol) });

  const gap = intSetting('STREAM_DELAY_MS', 0);
  const split = flag('STREAM_SPLIT_UTF8');
  const steps = [];
  for (const line of lines) {
    if (!line.text) {
      steps.push(line);
      continue;
    }
    if (gap > 0 && steps.length > 0) steps.push({ delay: gap });
    const bytes = Buffer.from(line.text, 'utf8');
    if (split && line.piece) {
      // Cut inside the first multi-byte character (or in the middle of an ASCII line).
      let cut = bytes.findIndex((byte) => byte >= 0xc0);
      cut = cut >= 0 ? cut + 1 : Math.floor(bytes.length / 2);
      steps.push({ bytes: bytes.subarray(0, cut) }, { delay: Math.max(gap, 40) }, { bytes: bytes.subarray(cut), piece: true });
    } else {
      steps.push({ bytes, piece: line.piece === true });
    }
  }
  if (flag('STREAM_HOLD')) steps.push({ silent: true });
  return steps;
}

// The first content piece written is recorded (`stream-first`), for timing what reaches
// the phone against it.
async function streamChat(req, res, reply, userText) {
  const steps = streamSteps(reply);
  let firstWritten = false;
  req.socket.setNoDelay(true);
  res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
  res.flushHeaders();
  let gone = false;
  res.on('close', () => {
    gone = true;
  });
  for (const step of steps) {
    if (gone) return;
    if (step.delay !== undefined) await sleep(step.delay);
    else if (step.close) {
      // Cut the connection without ending the body; end() (unlike destroy()) first lets
      // everything already written reach the client.
      req.socket.end();
      return;
    } else if (step.silent) return;
    else {
      res.write(step.bytes);
      if (step.piece && !firstWritten) {
        firstWritten = true;
        record({ kind: 'stream-first', chat: chatCount, user: userText });
      }
    }
  }
  res.end();
}

// Session files the gateway keeps per agent: an index and one transcript per session.
function writeSessionFiles(sessionKey, userText, reply) {
  if (!flag('WRITE_SESSIONS')) return;
  const match = /^agent:([A-Za-z0-9_-]+):/.exec(sessionKey);
  const agent = match ? match[1] : 'main';
  const dir = path.join(stateDir(), 'agents', agent, 'sessions');
  fs.mkdirSync(dir, { recursive: true });
  const indexFile = path.join(dir, 'sessions.json');
  let index = {};
  try {
    index = JSON.parse(fs.readFileSync(indexFile, 'utf8'));
  } catch (_) {
    index = {};
  }
  const entry = index[sessionKey] && typeof index[sessionKey] === 'object' ? index[sessionKey] : {};
  if (typeof entry.sessionId !== 'string') entry.sessionId = crypto.randomUUID();
  entry.updatedAt = Date.now();
  index[sessionKey] = entry;
  fs.writeFileSync(indexFile, JSON.stringify(index, null, 2));
  const now = new Date().toISOString();
  const lines = [
    { type: 'message', timestamp: now, message: { role: 'user', content: userText } },
    { type: 'message', timestamp: now, message: { role: 'assistant', content: reply } },
  ];
  fs.appendFileSync(path.join(dir, `${entry.sessionId}.jsonl`), lines.map((l) => JSON.stringify(l) + '\n').join(''));
  record({ kind: 'session', sessionKey, agent, sessionId: entry.sessionId });
}

// ---------------------------------------------------------------------------------------
// WebSocket: handshake and framing over the HTTP upgrade, then the login methods

function handleUpgrade(req, socket, head) {
  socket.on('error', () => {});
  const key = req.headers['sec-websocket-key'];
  if ((req.headers.upgrade || '').toLowerCase() !== 'websocket' || !key) {
    socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  record({ kind: 'ws-open', path: req.url, headers: req.headers });
  if (flag('WS_REJECT')) {
    socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
  const connection = new WsConnection(socket);
  if (head && head.length > 0) connection.feed(head);
  socket.on('data', (data) => connection.feed(data));
  socket.on('close', () => connection.closed());
  connection.opened();
}

class WsConnection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = null;
    this.fragmentOpcode = 0;
    this.authenticated = false;
    this.closing = false;
    this.pinger = null;
  }

  opened() {
    const pingMs = intSetting('WS_PING_MS', 0);
    if (pingMs > 0) this.pinger = setInterval(() => this.frame(0x9, Buffer.from('fake-ping')), pingMs);
    if (flag('WS_NO_CHALLENGE')) return;
    const delay = intSetting('WS_CHALLENGE_DELAY_MS', 0);
    const challenge = () =>
      this.sendJson({
        type: 'event',
        event: 'connect.challenge',
        payload: { nonce: crypto.randomBytes(16).toString('hex'), ts: Date.now() },
      });
    if (delay > 0) setTimeout(challenge, delay);
    else challenge();
  }

  closed() {
    if (this.pinger) clearInterval(this.pinger);
    this.pinger = null;
    if (!this.recordedClose) record({ kind: 'ws-close' });
    this.recordedClose = true;
  }

  frame(opcode, payload) {
    if (this.socket.destroyed || (this.closing && opcode !== 0x8)) return;
    const length = payload.length;
    let header;
    if (length < 126) {
      header = Buffer.from([0x80 | opcode, length]);
    } else if (length < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 126;
      header.writeUInt16BE(length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 127;
      header.writeBigUInt64BE(BigInt(length), 2);
    }
    this.socket.write(Buffer.concat([header, payload]));
  }

  sendJson(value) {
    record({ kind: 'ws', dir: 'out', frame: value });
    this.frame(0x1, Buffer.from(JSON.stringify(value), 'utf8'));
  }

  close(code, reason) {
    if (this.closing) return;
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason || ''));
    payload.writeUInt16BE(code, 0);
    payload.write(reason || '', 2);
    this.frame(0x8, payload);
    this.closing = true;
    this.socket.end();
  }

  feed(data) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, data]) : Buffer.from(data);
    for (;;) {
      if (this.buffer.length < 2) return;
      const first = this.buffer[0];
      const second = this.buffer[1];
      const fin = (first & 0x80) !== 0;
      const opcode = first & 0x0f;
      const masked = (second & 0x80) !== 0;
      let length = second & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        const big = this.buffer.readBigUInt64BE(2);
        if (big > BigInt(WS_MAX_MESSAGE)) return this.close(1009, 'message too big');
        length = Number(big);
        offset = 10;
      }
      if (!masked) return this.close(1002, 'client frames must be masked');
      if (length > WS_MAX_MESSAGE) return this.close(1009, 'message too big');
      if (this.buffer.length < offset + 4 + length) return;
      const mask = this.buffer.subarray(offset, offset + 4);
      const payload = Buffer.from(this.buffer.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
      this.buffer = this.buffer.subarray(offset + 4 + length);
      this.onFrame(fin, opcode, payload);
      if (this.closing) return;
    }
  }

  onFrame(fin, opcode, payload) {
    switch (opcode) {
      case 0x0: // continuation
        if (!this.fragments) return this.close(1002, 'unexpected continuation');
        this.fragments.push(payload);
        if (fin) {
          const whole = Buffer.concat(this.fragments);
          this.fragments = null;
          this.onMessage(this.fragmentOpcode, whole);
        }
        return;
      case 0x1:
      case 0x2:
        if (this.fragments) return this.close(1002, 'expected continuation');
        if (fin) return this.onMessage(opcode, payload);
        this.fragments = [payload];
        this.fragmentOpcode = opcode;
        return;
      case 0x8: {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1000;
        record({ kind: 'ws-close', code });
        this.recordedClose = true;
        return this.close(code === 1005 || code === 1006 ? 1000 : code, '');
      }
      case 0x9:
        return this.frame(0xa, payload);
      case 0xa:
        record({ kind: 'ws-pong' });
        return;
      default:
        return this.close(1002, 'unknown opcode');
    }
  }

  onMessage(opcode, payload) {
    const text = payload.toString('utf8');
    let message;
    try {
      message = JSON.parse(text);
    } catch (_) {
      record({ kind: 'ws', dir: 'in', text });
      return;
    }
    record({ kind: 'ws', dir: 'in', frame: message });
    if (message && message.type === 'req') {
      this.onRequest(message).catch((error) => this.respond(message.id, false, String(error && error.message)));
    }
  }

  respond(id, ok, value) {
    if (ok) this.sendJson({ type: 'res', id, ok: true, payload: value });
    else this.sendJson({ type: 'res', id, ok: false, error: { message: value } });
  }

  async onRequest(message) {
    const { id, method } = message;
    const params = message.params && typeof message.params === 'object' ? message.params : {};
    if (method === 'connect') {
      const forced = setting('WS_CONNECT_ERROR');
      if (forced !== undefined) return this.respond(id, false, forced);
      if (!(params.minProtocol <= PROTOCOL && PROTOCOL <= params.maxProtocol)) {
        return this.respond(id, false, `protocol mismatch: the gateway speaks protocol ${PROTOCOL}`);
      }
      const token = expectedToken();
      const given = params.auth && typeof params.auth.token === 'string' ? params.auth.token : '';
      if (token !== null && given !== token) return this.respond(id, false, 'unauthorized: gateway token mismatch');
      this.authenticated = true;
      return this.respond(id, true, {
        type: 'hello-ok',
        protocol: PROTOCOL,
        server: { version: gatewayVersion(), connId: crypto.randomBytes(6).toString('hex') },
        features: { methods: ['web.login.start', 'web.login.wait', 'web.login.pair'] },
      });
    }
    if (!this.authenticated) return this.respond(id, false, 'not connected: send connect first');

    const table = {
      'web.login.start': ['start', 'WS_LOGIN_START', 'qr'],
      'web.login.wait': ['wait', 'WS_LOGIN_WAIT', 'connected'],
      'web.login.pair': ['pair', 'WS_LOGIN_PAIR', 'code:ABCD1234'],
    };
    const row = table[method];
    if (!row) return this.respond(id, false, `unknown method: ${method}`);
    const [counter, name, fallback] = row;
    const choices = (setting(name) || fallback).split('|');
    const choice = choices[Math.min(loginCounters[counter], choices.length - 1)];
    loginCounters[counter] += 1;

    const delay = intSetting('WS_DELAY_MS', 0);
    if (delay > 0) await sleep(delay);
    if (this.socket.destroyed) return;

    if (choice === 'qr') return this.respond(id, true, { qrDataUrl: QR_DATA_URL });
    if (choice === 'connected') return this.respond(id, true, { connected: true });
    if (choice === 'silent') return;
    if (choice === 'drop') return this.socket.destroy();
    if (choice.startsWith('code:')) return this.respond(id, true, { pairingCode: choice.slice(5) });
    if (choice.startsWith('message:')) return this.respond(id, true, { message: choice.slice(8) });
    if (choice.startsWith('error:')) return this.respond(id, false, choice.slice(6));
    return this.respond(id, false, `fake gateway: unknown scenario '${choice}'`);
  }
}

runCli(process.argv.slice(2)).catch((error) => {
  process.stderr.write(`fake gateway: ${error && error.stack ? error.stack : error}\n`);
  process.exitCode = 1;
});
