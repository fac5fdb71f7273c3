'use strict';
// Fake Kestrun service and Tarnquill points store for tests: sign-in with real
// signature checks, JWTs with a settable exp, the devices, their messages and socket,
// phones played by tests, switches set through a control endpoint, and a JSON-lines request record.
// Loopback only. Usage: node server.js   (see README.md for the environment).
const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const eth = require('./ethsig.js');
const ledger = require('./ledger.js');
const deviceCalls = require('./devices.js');
const messages = require('./messages.js');
const phones = require('./phones.js');
const files = require('./files.js');
const aiProxy = require('./aiProxy.js');
const chain = require('./chain.js');

const RECORD = process.env.FAKE_SVC_RECORD || '';
const ORIGIN = process.env.FAKE_SVC_ORIGIN || '';
const SECRET = crypto.randomBytes(32);
const NONCE_LIFETIME_MS = 5 * 60 * 1000;
const SLOW_DEFAULT_MS = 6500;
const MAX_BODY = 1 << 20;

let seq = 0;
function record(kind, members) {
  if (!RECORD) return;
  seq += 1;
  const line = JSON.stringify({ seq, time: new Date().toISOString(), pid: process.pid, kind, ...members });
  fs.appendFileSync(RECORD, `${line}\n`);
}

// --- switches -----------------------------------------------------------------------------

const DEFAULT_SWITCHES = {
  drop: 0, // close the connection without an answer for the next n requests
  slowMs: 0, // answer this many ms late (true = 6500)
  unauthorizedOnce: 0, // the next n requests that carry a token answer 401
  fail: 0, // the next n requests answer 503 {"error":"Service unavailable"}
  refuseRefresh: false, // /auth/refresh answers 401
  challengeWithoutNonce: false, // /auth/nonce answers a message but no nonce
  refuseLogin: false, // /auth/login answers 401 (text: true = "Invalid signature", or the text)
  tokenExp: null, // exp (seconds since 1970) of the tokens issued from now on
  challengeTemplate: null, // the challenge text with {address} and {nonce}, else the default
  serviceWording: false, // the challenge worded as the real service words it, with its issue time
  onlyPath: null, // drop, slowMs, unauthorizedOnce and fail apply only to paths starting with this
  onlyMethod: null, // ... and only to requests of this method
};
let switches = { ...DEFAULT_SWITCHES };

function setSwitches(values) {
  for (const [key, value] of Object.entries(values)) {
    if (!(key in DEFAULT_SWITCHES)) throw new Error(`unknown switch: ${key}`);
    switches[key] = value === null ? DEFAULT_SWITCHES[key] : value;
  }
  if (switches.slowMs === true) switches.slowMs = SLOW_DEFAULT_MS;
  if (switches.unauthorizedOnce === true) switches.unauthorizedOnce = 1;
  if (switches.drop === true) switches.drop = 1;
  if (switches.fail === true) switches.fail = 1;
}

// --- tokens -------------------------------------------------------------------------------

const b64url = (value) => Buffer.from(value).toString('base64url');

function issueToken(address, exp) {
  const now = Math.floor(Date.now() / 1000);
  const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const payload = b64url(JSON.stringify({ sub: address.toLowerCase(), wallet_address: address, iat: now, exp }));
  const mac = crypto.createHmac('sha256', SECRET).update(`${header}.${payload}`).digest('base64url');
  return `${header}.${payload}.${mac}`;
}

// The payload of a token this fake issued, or null; `exp` is checked only when asked.
function readToken(token, checkExp) {
  const parts = String(token || '').split('.');
  if (parts.length !== 3) return null;
  const mac = crypto.createHmac('sha256', SECRET).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== mac.length || !crypto.timingSafeEqual(given, mac)) return null;
  let payload;
  try {
    payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch (_) {
    return null;
  }
  if (checkExp && !(typeof payload.exp === 'number' && payload.exp * 1000 > Date.now())) return null;
  return payload;
}

function expFor(hours) {
  if (switches.tokenExp !== null && switches.tokenExp !== undefined) return Number(switches.tokenExp);
  return Math.floor(Date.now() / 1000) + hours * 3600;
}

// --- sign-in state ------------------------------------------------------------------------

const nonces = new Map(); // nonce -> { address (lower case), message, expires }
const sessionHours = new Map(); // address (lower case) -> hours of the last login

function challengeText(address, nonce) {
  if (typeof switches.challengeTemplate === 'string') {
    return switches.challengeTemplate.replaceAll('{address}', address).replaceAll('{nonce}', nonce);
  }
  if (switches.serviceWording) {
    const issuedAt = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    return `api.kestrun.example wants you to sign in with your wallet.\n\nAddress: ${address}\nNonce: ${nonce}\nIssued At: ${issuedAt}`;
  }
  return `Sign in to Kestrun\nAddress: ${address}\nNonce: ${nonce}`;
}

// --- HTTP ---------------------------------------------------------------------------------

function corsHeaders(req) {
  const origin = ORIGIN || req.headers.origin || '*';
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': 'Content-Type, Authorization, X-Device-ID',
    'Access-Control-Max-Age': '600',
    Vary: 'Origin',
  };
}

function send(req, res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { ...corsHeaders(req), 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
  record('reply', { method: req.method, path: req.url, status, body });
}

function bearer(req) {
  const value = req.headers.authorization || '';
  return value.startsWith('Bearer ') ? value.slice(7) : null;
}

const ADDRESS = /^0x[0-9a-fA-F]{40}$/;

function handleAuth(req, res, path, body) {
  if (path === '/auth/nonce' && req.method === 'POST') {
    const address = body && body.wallet_address;
    if (typeof address !== 'string' || !ADDRESS.test(address)) return send(req, res, 400, { error: 'Invalid wallet address' });
    const nonce = crypto.randomBytes(16).toString('hex');
    const message = challengeText(address, nonce);
    if (switches.challengeWithoutNonce) return send(req, res, 200, { message });
    nonces.set(nonce, { address: address.toLowerCase(), message, expires: Date.now() + NONCE_LIFETIME_MS });
    return send(req, res, 200, { nonce, message });
  }
  if (path === '/auth/login' && req.method === 'POST') {
    if (switches.refuseLogin) {
      return send(req, res, 401, { error: typeof switches.refuseLogin === 'string' ? switches.refuseLogin : 'Invalid signature' });
    }
    const { wallet_address: address, nonce, signature, auth_signature: authSignature, auth_duration_hours: hours } = body || {};
    if (typeof address !== 'string' || !ADDRESS.test(address)) return send(req, res, 400, { error: 'Invalid wallet address' });
    if (!Number.isInteger(hours) || hours < 1 || hours > 720) return send(req, res, 400, { error: 'Invalid auth_duration_hours' });
    if (!eth.isSignatureForm(authSignature)) return send(req, res, 400, { error: 'Invalid auth_signature' });
    const issued = typeof nonce === 'string' ? nonces.get(nonce) : undefined;
    // A nonce is good for one login attempt, whatever its outcome.
    if (issued) nonces.delete(nonce);
    if (!issued || issued.expires < Date.now() || issued.address !== address.toLowerCase()) {
      return send(req, res, 401, { error: 'Invalid or expired nonce' });
    }
    if (eth.recoverAddress(issued.message, signature) !== issued.address) return send(req, res, 401, { error: 'Invalid signature' });
    sessionHours.set(issued.address, hours);
    const token = issueToken(address, expFor(hours));
    return send(req, res, 200, { token, wallet_address: address, expires_in: hours * 3600 });
  }
  if (path === '/auth/refresh' && req.method === 'POST') {
    if (switches.refuseRefresh) return send(req, res, 401, { error: 'Refresh refused' });
    // An expired token of this service may be refreshed: that is what refresh is for.
    const payload = readToken(body && body.token, false);
    if (!payload) return send(req, res, 401, { error: 'Invalid token' });
    const hours = sessionHours.get(payload.sub) || 720;
    return send(req, res, 200, { token: issueToken(payload.wallet_address, expFor(hours)) });
  }
  return send(req, res, 404, { error: `Not found: ${req.method} ${path}` });
}

function handleControl(req, res, path, body) {
  if (path === '/_fake/switches' && req.method === 'GET') return send(req, res, 200, switches);
  if (path === '/_fake/switches' && req.method === 'POST') {
    try {
      setSwitches(body || {});
    } catch (error) {
      return send(req, res, 400, { error: error.message });
    }
    return send(req, res, 200, switches);
  }
  if (path === '/_fake/ledger' && req.method === 'GET') return send(req, res, 200, ledger.ledger());
  if (path === '/_fake/ledger' && req.method === 'POST') {
    try {
      ledger.setLedger(body || {});
    } catch (error) {
      return send(req, res, 400, { error: error.message });
    }
    return send(req, res, 200, ledger.ledger());
  }
  if (path === '/_fake/reset' && req.method === 'POST') {
    switches = { ...DEFAULT_SWITCHES };
    ledger.resetLedger();
    deviceCalls.resetDevices();
    messages.resetMessages();
    phones.resetPhones();
    files.reset();
    aiProxy.reset();
    return send(req, res, 200, switches);
  }
  if (path === '/_fake/token' && req.method === 'POST') {
    const address = body && body.wallet_address;
    if (typeof address !== 'string' || !ADDRESS.test(address) || typeof body.exp !== 'number') {
      return send(req, res, 400, { error: 'wallet_address and exp (number) are required' });
    }
    return send(req, res, 200, { token: issueToken(address, body.exp) });
  }
  if (path === '/_fake/proxy' && req.method === 'POST') {
    try {
      aiProxy.setScript(body);
    } catch (error) {
      return send(req, res, 400, { error: error.message });
    }
    return send(req, res, 200, { calls: aiProxy.calls() });
  }
  if (path === '/_fake/proxy' && req.method === 'GET') return send(req, res, 200, { calls: aiProxy.calls() });
  if (path === '/_fake/files' && req.method === 'GET') return send(req, res, 200, { files: files.listFiles() });
  if (path === '/_fake/files' && req.method === 'POST') {
    // Bytes the service itself puts among an account's files (it may serve anything).
    if (typeof body?.wallet_address !== 'string' || !ADDRESS.test(body.wallet_address)) return send(req, res, 400, { error: 'wallet_address is required' });
    const bytes = Buffer.from(String(body.base64 ?? ''), 'base64');
    const id = files.addFile(body.wallet_address, { filename: body.filename || 'file', type: body.type || 'application/octet-stream', source: body.source ?? null, bytes });
    return send(req, res, 200, { id });
  }
  const phoneAnswer = phones.handlePhonesControl(req.method, path, body);
  if (phoneAnswer) return send(req, res, ...phoneAnswer);
  return send(req, res, 404, { error: `Not found: ${req.method} ${path}` });
}

function route(req, res, url, body, rawSize, raw) {
  const path = url.pathname.startsWith('/api/v1/') ? url.pathname.slice('/api/v1'.length) : url.pathname;
  if (path === '/_fake/reset' && req.method === 'POST') chain.resetChain();
  if (chain.handleChain(req, res, path, body, send)) return undefined;
  if (path.startsWith('/_fake/')) return handleControl(req, res, path, body);
  if (path === '/api/point/getWalletID' && req.method === 'POST') {
    const wallet = body && body.wallet;
    if (typeof wallet !== 'string' || !ADDRESS.test(wallet)) return send(req, res, 200, { success: false, data: '', msg: 'invalid wallet' });
    return send(req, res, 200, { success: true, data: `TQ${wallet.slice(2, 10).toLowerCase()}`, msg: 'success' });
  }
  if (path === '/pricing.html' && req.method === 'GET') return ledger.sendPricingPage(req, res, corsHeaders(req));
  if (path.startsWith('/auth/')) return handleAuth(req, res, path, body);
  const token = bearer(req);
  const account = token && readToken(token, true);
  if (!account) return send(req, res, 401, { error: 'Invalid or expired token' });
  const reply = (status, answer) => send(req, res, status, answer);
  if (aiProxy.handleProxy(req.method, path, body, reply)) return undefined;
  const sendBytes = (status, type, bytes) => {
    res.writeHead(status, { ...corsHeaders(req), 'Content-Type': type, 'Content-Length': bytes.length });
    res.end(bytes);
  };
  if (files.handleFiles(req.method, path, raw, req.headers, account.wallet_address, reply, sendBytes)) return undefined;
  if (messages.handleMessages(req.method, path, body, account.wallet_address, req.headers, reply)) return undefined;
  if (/^\/devices\/[^/]+\/employees$/.test(path)) phones.adoptWaiting(path.split('/')[2]);
  if (path.startsWith('/devices/')) return deviceCalls.handleDevices(req.method, path, body, account.wallet_address, (status, answer) => send(req, res, status, answer));
  if (path === '/employees/templates' && req.method === 'GET') return send(req, res, 200, { templates: phones.templatesNow() });
  if (ledger.handleLedger(req, res, path, url, send, body, rawSize, account.wallet_address)) return undefined;
  return send(req, res, 404, { error: `Not found: ${req.method} ${path}` });
}

function switchApplies(path, method) {
  if (path.startsWith('/_fake/')) return false;
  if (switches.onlyMethod && method !== switches.onlyMethod) return false;
  return !switches.onlyPath || path.startsWith(switches.onlyPath) || path.startsWith(`/api/v1${switches.onlyPath}`);
}

function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_BODY) {
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    const raw = Buffer.concat(chunks);
    const text = raw.toString('utf8');
    let body;
    const entry = { method: req.method, path: req.url, headers: req.headers };
    if (text) {
      try {
        body = JSON.parse(text);
        entry.body = body;
      } catch (_) {
        entry.bodyText = text;
      }
    }
    record('http', entry);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, corsHeaders(req));
      res.end();
      return;
    }
    const applies = switchApplies(url.pathname, req.method);
    if (applies && switches.drop > 0) {
      switches.drop -= 1;
      record('drop', { method: req.method, path: req.url });
      req.socket.destroy();
      return;
    }
    const carriesToken = Boolean(bearer(req)) && !url.pathname.includes('/auth/');
    const answer = () => {
      if (applies && carriesToken && switches.unauthorizedOnce > 0) {
        switches.unauthorizedOnce -= 1;
        return send(req, res, 401, { error: 'Token expired' });
      }
      if (applies && switches.fail > 0) {
        switches.fail -= 1;
        return send(req, res, 503, { error: 'Service unavailable' });
      }
      // The uploads are multipart forms, every other body is JSON.
      const upload = url.pathname.endsWith('/memory/upload') || url.pathname.endsWith('/files/upload') || url.pathname.endsWith('/audio/transcriptions');
      if (text && body === undefined && req.method !== 'GET' && !upload) return send(req, res, 400, { error: 'Invalid JSON body' });
      return route(req, res, url, body, size, raw);
    };
    const delay = applies ? Number(switches.slowMs) || 0 : 0;
    if (delay > 0) setTimeout(answer, delay);
    else answer();
  });
}

const port = Number(process.env.FAKE_SVC_PORT || 0);
const server = http.createServer(handle);
messages.init({ record, readToken: (token) => readToken(token, true) });
server.on('upgrade', (req, socket, head) => {
  if (!messages.handleUpgrade(req, socket, head)) socket.destroy();
});
server.on('error', (error) => {
  process.stderr.write(`fake-service failed to start: ${error.message}\n`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
  const actual = server.address().port;
  record('listen', { port: actual });
  process.stdout.write(`fake-service listening on http://127.0.0.1:${actual} (PID ${process.pid})\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
