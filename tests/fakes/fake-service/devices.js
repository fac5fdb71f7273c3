'use strict';
// The device calls of the fake service: devices per account (the token's wallet address),
// registration with its signature checked, heartbeats, updates, deletion, employees'
// reparenting. The account's devices are kept in memory for the fake's lifetime.
const crypto = require('node:crypto');
const eth = require('./ethsig.js');

const devices = new Map(); // id → device (with `owner`, the lower-case wallet address)
const employees = new Map(); // device id → employee devices under it

const publicView = ({ owner: _owner, ...device }) => device;

// A device of this fake; the panel's devices and the phones' alike.
function addDevice(owner, fields) {
  const id = fields.id || `dev-${crypto.randomBytes(4).toString('hex')}`;
  const device = {
    id,
    device_name: '',
    device_type: 'desktop',
    hostname: null,
    status: 'online',
    encryption_public_key: null,
    parent_device_id: null,
    ...fields,
    owner: owner.toLowerCase(),
  };
  devices.set(id, device);
  return device;
}

const ownedBy = (owner) => [...devices.values()].filter((d) => d.owner === owner);

// Answers a /devices/… request of `owner` through `send(status, body)`.
function handleDevices(method, path, body, owner, send) {
  owner = owner.toLowerCase();
  const parts = path.split('/').filter(Boolean); // devices, id, ...
  if (parts[1] === 'register' && method === 'POST') return register(body || {}, owner, send);
  if (parts[1] === 'my' && method === 'GET') return send(200, { devices: ownedBy(owner).map(publicView) });
  const device = devices.get(parts[1] || '');
  const rest = parts.slice(2).join('/');
  if (!device) return send(404, { error: 'Device not found' });
  if (device.owner !== owner) return send(403, { error: 'Not your device' });
  if (rest === 'heartbeat' && method === 'POST') {
    device.status = (body && body.status) || 'online';
    if (body && typeof body.gateway_running === 'boolean') device.gateway_running = body.gateway_running;
    device.last_seen = new Date().toISOString();
    return send(200, { success: true });
  }
  if (rest === '' && method === 'PUT') {
    for (const key of ['device_name', 'encryption_public_key', 'status', 'hostname']) {
      if (body && key in body) device[key] = body[key];
    }
    return send(200, publicView(device));
  }
  if (rest === '' && method === 'DELETE') {
    devices.delete(device.id);
    return send(200, { success: true });
  }
  if (rest === 'employees' && method === 'GET') return send(200, { employees: employees.get(device.id) || [] });
  if (rest === 'employees/reparent' && method === 'POST') {
    const old = body && body.old_parent_id;
    const moved = employees.get(old) || [];
    employees.delete(old);
    employees.set(device.id, [...(employees.get(device.id) || []), ...moved.map((e) => ({ ...e, parent_device_id: device.id }))]);
    return send(200, { success: true, moved: moved.length });
  }
  // The message calls are messages.js's; anything else answers plainly.
  return send(200, { success: true });
}

// The registration: the signature over "Register device: {name}|{type}|{public key}" must
// recover the account's address.
function register(body, owner, send) {
  const name = body.device_name;
  const type = body.device_type;
  if (typeof name !== 'string' || !name || typeof type !== 'string' || typeof body.public_key !== 'string') {
    return send(400, { error: 'device_name, device_type and public_key are required' });
  }
  const text = `Register device: ${name}|${type}|${body.public_key}`;
  const signer = eth.recoverAddress(text, String(body.signature || ''));
  if (!signer || signer.toLowerCase() !== owner) return send(401, { error: 'Invalid device signature' });
  const device = addDevice(owner, {
    device_name: name,
    device_type: type,
    hostname: typeof body.hostname === 'string' ? body.hostname : null,
    encryption_public_key: typeof body.encryption_public_key === 'string' ? body.encryption_public_key : null,
    bot_id: body.bot_id,
    bot_name: body.bot_name,
    os: body.os,
  });
  return send(200, { id: device.id, device_name: name });
}

function resetDevices() {
  devices.clear();
  employees.clear();
}

module.exports = { handleDevices, addDevice, devices, employees, resetDevices, publicView };
