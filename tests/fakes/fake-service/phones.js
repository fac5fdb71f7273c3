'use strict';
// The script API that plays the user's phones and the service's own doings, under
// `/_fake/`: phone devices of any account, each with its own box key pair; messages sent
// sealed for the panel's published key, in plain text, or sealed by a key the phone never
// published; sync requests; what each phone received, opened with its key; messages of the
// service itself (marked `origin: "service"`); employee devices and templates.
const box = require('./box.js');
const { addDevice, devices, employees } = require('./devices.js');
const messages = require('./messages.js');
const { streamsOf } = require('./streamView.js');
const files = require('./files.js');
const { isSealedFile, openFile, sealFile } = require('./phoneView.js');

const phones = new Map(); // device id → {keys (or null), foreignKeys}
let templates = [];
const waitingEmployees = new Map(); // owner → [employee] for the account's first panel device listed

const ADDRESS = /^0x[0-9a-fA-F]{40}$/;

function createPhone(body) {
  if (typeof body.wallet_address !== 'string' || !ADDRESS.test(body.wallet_address)) return [400, { error: 'wallet_address is required' }];
  const keys = body.key === false ? null : box.newKeyPair();
  const device = addDevice(body.wallet_address, {
    device_name: body.device_name || 'Phone',
    device_type: body.device_type || 'mobile',
    hostname: null,
    encryption_public_key: keys ? keys.publicKey : null,
  });
  phones.set(device.id, { keys, foreignKeys: box.newKeyPair() });
  return [200, { id: device.id, publicKey: keys ? keys.publicKey : null }];
}

// The content a phone sends: `seal` "box" (for the panel device's published key, the
// default when the phone has a key), "plain", or "foreign" (sealed by a key the phone
// never published, which names itself in the envelope).
function contentFor(phone, target, text, seal) {
  const mode = seal || (phone.keys ? 'box' : 'plain');
  if (mode === 'plain') return [{ content: text, metadata: {} }];
  if (!target.encryption_public_key) return [null, 'the panel device has no encryption_public_key'];
  const sender = mode === 'foreign' ? phone.foreignKeys : phone.keys;
  if (!sender) return [null, 'this phone has no key'];
  return [{ content: box.seal(text, target.encryption_public_key, sender), metadata: { encrypted: true } }];
}

// Opens what reached a phone: sealed content with the sending panel device's published key.
function opened(phone, entry) {
  const senderKey = devices.get(entry.from)?.encryption_public_key;
  const openOne = (content, sealed) => (sealed && phone.keys && senderKey ? box.open(content, senderKey, phone.keys) : null);
  if (entry.kind === 'sync_response') {
    const list = (entry.messages || []).map((m) => ({ ...m, opened: openOne(m.content, m.encrypted === true) }));
    return { ...entry, messages: list };
  }
  if (entry.kind === 'response' || entry.kind === 'message') {
    return { ...entry, opened: openOne(entry.content, entry.metadata && entry.metadata.encrypted === true) };
  }
  return entry;
}

function phoneCall(id, action, method, body) {
  const phone = phones.get(id);
  if (!phone) return [404, { error: `No such phone: ${id}` }];
  if (action === 'received' && method === 'GET') return [200, { received: messages.deliveredTo(id).map((e) => opened(phone, e)) }];
  if (action === 'streams' && method === 'GET') return [200, { streams: streamsOf(messages.deliveredTo(id), phone.keys && phone.keys.secretKey) }];
  if (action === 'download' && method === 'POST') return download(phone, devices.get(id), String(body.url ?? ''));
  const target = devices.get(body.to || '');
  if (!target) return [404, { error: 'Device not found' }];
  if (action === 'send' && method === 'POST') {
    const [sealed, error] = contentFor(phone, target, String(body.text ?? ''), body.seal);
    if (!sealed) return [409, { error }];
    const metadata = { ...(body.metadata || {}), ...sealed.metadata };
    const fields = { from_device_id: id, content: sealed.content, message_type: body.message_type || 'text', metadata };
    // The service vouching for a phone's control message (a role picked in the app).
    if (body.service_mark === true) fields.origin = 'service';
    return [200, messages.enqueue(target.id, fields, { truncate: body.truncate === true })];
  }
  if (action === 'sync' && method === 'POST') return [200, messages.requestSync(target.id, id, body.last_message_id)];
  if (action === 'file' && method === 'POST') return putFile(phone, devices.get(id), target, body);
  return [404, { error: `Not found: ${method} ${action}` }];
}

// A link of a reply fetched as the phone's account would: `/files/{id}/download` below
// the link's origin (with or without "/api/v1"). Answers {origin, status, type, sealed,
// base64, sender_public_key, opened}: `opened` is the Base64 of the envelope opened with the
// phone's key (null when it is no envelope or does not open).
function download(phone, device, url) {
  let link;
  try {
    link = new URL(url);
  } catch (_) {
    return [400, { error: `Not a link: ${url}` }];
  }
  const filePath = link.pathname.replace(/^\/api\/v1(?=\/)/, '');
  let got = { status: 404, type: null, bytes: Buffer.alloc(0) };
  const handled = files.handleFiles('GET', filePath, Buffer.alloc(0), {}, device.owner,
    (status, body) => (got = { status, type: 'application/json', bytes: Buffer.from(JSON.stringify(body)) }),
    (status, type, bytes) => (got = { status, type, bytes }));
  if (!handled) return [404, { error: `Not a file link: ${link.pathname}` }];
  const sealed = got.status === 200 && isSealedFile(got.bytes);
  let opened = null;
  try {
    opened = sealed && phone.keys ? openFile(got.bytes, phone.keys.secretKey).toString('base64') : null;
  } catch (_) {
    opened = null;
  }
  const sender = sealed ? Buffer.from(got.bytes.slice(4, 36)).toString('base64') : null;
  return [200, { origin: link.origin, status: got.status, type: got.type, sealed, base64: got.bytes.toString('base64'), sender_public_key: sender, opened }];
}

// A file the phone puts on the service for `target` (as the app does before it sends the
// message naming it), sealed by the phone for the target's published key: `{id}`.
function putFile(phone, device, target, body) {
  if (!phone.keys) return [409, { error: 'this phone has no key' }];
  if (!target.encryption_public_key) return [409, { error: 'the panel device has no encryption_public_key' }];
  const sealed = sealFile(Buffer.from(String(body.base64 ?? ''), 'base64'), target.encryption_public_key, phone.keys.secretKey);
  const id = files.addFile(device.owner, { filename: body.filename || 'file', type: 'application/x-kestrun-encrypted', source: 'app', bytes: sealed });
  return [200, { id }];
}

// Employee devices: of the account's panel device `parent_device_id`, or, with
// `wallet_address` instead, of the account's first panel device whose employees are
// listed from now on. Each is a device of the account (type "employee", `hostname` = the
// template id).
function addEmployees(body) {
  const list = Array.isArray(body.employees) ? body.employees : [];
  const parent = devices.get(body.parent_device_id || '');
  if (parent) return [200, { employees: list.map((e) => adopt(parent, e)) }];
  if (typeof body.wallet_address !== 'string') return [400, { error: 'parent_device_id or wallet_address is required' }];
  const owner = body.wallet_address.toLowerCase();
  waitingEmployees.set(owner, [...(waitingEmployees.get(owner) || []), ...list]);
  return [200, { waiting: waitingEmployees.get(owner).length }];
}

function adopt(parent, employee) {
  const device = addDevice(parent.owner, {
    device_name: employee.device_name || '',
    device_type: 'employee',
    hostname: employee.template_id || employee.hostname,
    parent_device_id: parent.id,
  });
  const entry = { id: device.id, hostname: device.hostname, device_name: device.device_name };
  employees.set(parent.id, [...(employees.get(parent.id) || []), entry]);
  return entry;
}

// Called before a panel device's employees are listed: hands it the waiting ones.
function adoptWaiting(deviceId) {
  const device = devices.get(deviceId);
  if (!device || device.device_type !== 'desktop' || !waitingEmployees.has(device.owner)) return;
  for (const employee of waitingEmployees.get(device.owner)) adopt(device, employee);
  waitingEmployees.delete(device.owner);
}

// Answers a `/_fake/…` path of this file as [status, body], or null.
function handlePhonesControl(method, path, body) {
  body = body || {};
  const parts = path.split('/').filter(Boolean); // _fake, ...
  if (parts[1] === 'phones' && !box.available) return [501, { error: 'the phones need tweetnacl (FAKE_SVC_TWEETNACL)' }];
  if (parts[1] === 'phones' && parts.length === 2 && method === 'POST') return createPhone(body);
  if (parts[1] === 'phones' && parts.length === 4) return phoneCall(parts[2], parts[3], method, body);
  if (parts[1] === 'service-messages' && method === 'POST') {
    if (!devices.get(body.to || '')) return [404, { error: 'Device not found' }];
    const fields = { content: String(body.content ?? ''), message_type: body.message_type || 'text', metadata: body.metadata || {}, origin: 'service' };
    return [200, messages.enqueue(body.to, fields)];
  }
  if (parts[1] === 'replay' && method === 'POST') {
    const again = messages.replay(String(body.message_id ?? ''));
    return again ? [200, again] : [404, { error: 'Message not found' }];
  }
  if (parts[1] === 'socket' && method === 'POST') return [200, messages.controlSocket(body)];
  if (parts[1] === 'employees' && method === 'POST') return addEmployees(body);
  if (parts[1] === 'templates' && method === 'POST') {
    templates = Array.isArray(body.templates) ? body.templates : [];
    return [200, { templates }];
  }
  if (parts[1] === 'devices' && method === 'GET') return [200, { devices: [...devices.values()] }];
  return null;
}

function resetPhones() {
  phones.clear();
  templates = [];
  waitingEmployees.clear();
}

module.exports = { handlePhonesControl, adoptWaiting, templatesNow: () => templates, resetPhones };
