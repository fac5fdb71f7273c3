'use strict';
// The message calls of the fake service and its device socket: each device's pending
// messages, answers and pushes delivered to the device they are meant for, stream pieces,
// and the socket `/devices/ws` (subscribe, ping, new_message, sync_request and
// sync_response, stream frames). What reaches a phone is kept in `delivered` for the
// phones' script API. Stream pieces are kept as sent; reading a stream is left to a view
// of its own (`deliveredTo` is the place to add one).
const crypto = require('node:crypto');
const { devices } = require('./devices.js');
const { acceptWebSocket, refuseUpgrade } = require('./websocket.js');

const pending = new Map(); // device id → [message]
const byId = new Map(); // message id → message (with `to`)
const delivered = new Map(); // device id → [what reached it]
const syncRequests = new Map(); // request id → {from, to}
const sockets = new Set(); // {connection, owner, devices: Set}
let refuse = 0; // upgrades still to refuse (Infinity = until cleared)
let hooks = { record: () => {}, readToken: () => null };

const newId = (prefix) => `${prefix}-${crypto.randomBytes(6).toString('hex')}`;

function deliver(deviceId, entry) {
  if (!delivered.has(deviceId)) delivered.set(deviceId, []);
  delivered.get(deviceId).push({ ...entry, at: new Date().toISOString() });
}

const deliveredTo = (deviceId) => delivered.get(deviceId) || [];

// --- the socket ---------------------------------------------------------------------------

function sendFrames(socket, frames) {
  for (const frame of frames) hooks.record('ws', { dir: 'out', frame });
  socket.connection.sendText(frames.map((f) => JSON.stringify(f)).join('\n'));
}

// Sends the frame to every socket subscribed to the device; answers how many got it.
function push(deviceId, frame) {
  let reached = 0;
  for (const socket of sockets) {
    if (!socket.devices.has(deviceId)) continue;
    sendFrames(socket, [{ ...frame, device_id: deviceId, ts: Date.now() }]);
    reached += 1;
  }
  return reached;
}

function onFrame(socket, frame) {
  hooks.record('ws', { dir: 'in', frame });
  const payload = (frame && frame.payload) || {};
  if (frame.type === 'subscribe') {
    const wanted = Array.isArray(payload.device_ids) ? payload.device_ids : [];
    socket.devices = new Set(wanted.filter((id) => devices.get(id) && devices.get(id).owner === socket.owner));
    return sendFrames(socket, [{ type: 'ack', payload: { subscribed_devices: [...socket.devices] }, ts: Date.now() }]);
  }
  if (frame.type === 'ping') return sendFrames(socket, [{ type: 'pong', ts: Date.now() }]);
  if (frame.type === 'sync_response') {
    const request = syncRequests.get(payload.request_id);
    if (request) deliver(request.from, { kind: 'sync_response', from: frame.device_id, ...payload });
    return undefined;
  }
  if (frame.type === 'stream_start' || frame.type === 'stream_chunks_batch') {
    const message = byId.get(frame.message_id);
    if (message && message.from_device_id) {
      deliver(message.from_device_id, { kind: frame.type, via: 'socket', from: frame.device_id, message_id: frame.message_id, payload });
    }
  }
  return undefined;
}

function onText(socket, text) {
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try {
      onFrame(socket, JSON.parse(line));
    } catch (_) {
      hooks.record('ws', { dir: 'in', text: line });
    }
  }
}

// The upgrade of `/devices/ws?token=…` (with or without `/api/v1`); true when it was that.
function handleUpgrade(req, socket, head) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname !== '/devices/ws' && url.pathname !== '/api/v1/devices/ws') return false;
  hooks.record('ws-open', { path: url.pathname, token: url.searchParams.has('token') ? 'present' : 'absent' });
  if (refuse > 0) {
    refuse -= 1;
    refuseUpgrade(socket, 503, 'Service Unavailable');
    return true;
  }
  const account = hooks.readToken(url.searchParams.get('token'));
  if (!account) {
    refuseUpgrade(socket, 401, 'Unauthorized');
    return true;
  }
  const entry = { owner: account.wallet_address.toLowerCase(), devices: new Set() };
  entry.connection = acceptWebSocket(req, socket, head, {
    onText: (text) => onText(entry, text),
    onClose: () => {
      sockets.delete(entry);
      hooks.record('ws-close', {});
    },
  });
  if (entry.connection) sockets.add(entry);
  return true;
}

// `POST /_fake/socket {refuse: n | true | false, close: true}`.
function controlSocket(body) {
  if ('refuse' in body) refuse = body.refuse === true ? Infinity : Number(body.refuse) || 0;
  if (body.close) for (const socket of [...sockets]) socket.connection.close(1001);
  return { refuse: refuse === Infinity ? true : refuse, open: sockets.size, subscribed: [...sockets].map((s) => [...s.devices]) };
}

// --- messages -----------------------------------------------------------------------------

// A message for a panel's device: kept pending until answered and pushed on the socket
// (cut short with `content_truncated` when `truncate` is set).
function enqueue(to, fields, { truncate = false } = {}) {
  const message = { id: newId('msg'), from_device_id: null, content: '', message_type: 'text', metadata: null, created_at: new Date().toISOString(), ...fields };
  if (!pending.has(to)) pending.set(to, []);
  pending.get(to).push(message);
  byId.set(message.id, { ...message, to });
  const pushed = truncate ? { ...message, content: message.content.slice(0, 16), metadata: { ...(message.metadata || {}), content_truncated: true } } : message;
  const reached = push(to, { type: 'new_message', payload: { message: pushed } });
  return { id: message.id, pushed: reached };
}

// The service sending a message it carried before once more, under a new id (a replay):
// the same sender, content and metadata, to the same device.
function replay(messageId) {
  const earlier = byId.get(messageId);
  if (!earlier) return null;
  const { id: _id, to, created_at: _at, ...fields } = earlier;
  return enqueue(to, fields);
}

function requestSync(to, from, lastMessageId) {
  const requestId = newId('sync');
  syncRequests.set(requestId, { from, to });
  const reached = push(to, { type: 'sync_request', payload: { request_id: requestId, from_device_id: from, last_message_id: lastMessageId ?? null } });
  return { request_id: requestId, pushed: reached };
}

// Answers `/devices/{id}/messages…` of `owner` through `send`; false for other paths.
function handleMessages(method, path, body, owner, headers, send) {
  const parts = path.split('/').filter(Boolean); // devices, id, messages, ...
  if (parts[0] !== 'devices' || parts[2] !== 'messages') return false;
  const device = devices.get(parts[1]);
  if (!device) return send(404, { error: 'Device not found' }), true;
  if (device.owner !== owner.toLowerCase()) return send(403, { error: 'Not your device' }), true;
  const rest = parts.slice(3);
  body = body || {};
  if (rest.length === 0 && method === 'POST') {
    const fields = { from_device_id: headers['x-device-id'] || null, content: body.content, message_type: body.message_type || 'text', metadata: body.metadata ?? null };
    if (device.device_type === 'desktop') return send(200, { id: enqueue(device.id, fields).id }), true;
    const id = newId('msg');
    deliver(device.id, { kind: 'message', message_id: id, from: fields.from_device_id, content: fields.content, message_type: fields.message_type, metadata: fields.metadata });
    return send(200, { id }), true;
  }
  if (rest[0] === 'pending' && method === 'GET') return send(200, { messages: pending.get(device.id) || [] }), true;
  const message = byId.get(rest[0]);
  if (!message || message.to !== device.id) return send(404, { error: 'Message not found' }), true;
  const target = message.from_device_id;
  if (rest[1] === 'response' && method === 'POST') {
    pending.set(device.id, (pending.get(device.id) || []).filter((m) => m.id !== message.id));
    if (target) deliver(target, { kind: 'response', message_id: message.id, from: device.id, content: body.content, message_type: body.message_type || 'text', metadata: body.metadata ?? null });
    return send(200, { success: true }), true;
  }
  if (rest[1] === 'stream' && method === 'POST' && ['start', 'chunk', 'chunks'].includes(rest[2])) {
    if (target) deliver(target, { kind: `stream_${rest[2]}`, via: 'http', from: device.id, message_id: message.id, payload: body });
    return send(200, { success: true }), true;
  }
  return send(404, { error: `Not found: ${method} ${path}` }), true;
}

function init(given) {
  hooks = { ...hooks, ...given };
}

function resetMessages() {
  pending.clear();
  byId.clear();
  delivered.clear();
  syncRequests.clear();
  refuse = 0;
  for (const socket of [...sockets]) socket.connection.close(1001);
}

module.exports = { init, handleMessages, handleUpgrade, controlSocket, enqueue, replay, requestSync, deliveredTo, resetMessages };
