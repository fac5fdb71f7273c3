'use strict';
// Files of the fake service: uploads (multipart, field `file`, `source`), downloads by id,
// and files the test puts in a phone's name. Kept in memory for the fake's lifetime.
const crypto = require('node:crypto');

const files = new Map(); // id → { owner, filename, type, source, bytes }

// The parts of a multipart/form-data body: [{ name, filename, type, data (Buffer) }].
function parseMultipart(raw, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return [];
  const boundary = Buffer.from(`--${m[1] || m[2]}`);
  const parts = [];
  let at = raw.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (raw.slice(start, start + 2).toString() === '--') break;
    const next = raw.indexOf(boundary, start);
    if (next < 0) break;
    const part = raw.slice(start + 2, next - 2); // after CRLF, before CRLF
    const split = part.indexOf('\r\n\r\n');
    const head = part.slice(0, split).toString('utf8');
    const name = /name="([^"]*)"/.exec(head);
    const filename = /filename="([^"]*)"/.exec(head);
    const type = /content-type:\s*([^\r\n]+)/i.exec(head);
    parts.push({ name: name && name[1], filename: filename && filename[1], type: type && type[1].trim(), data: part.slice(split + 4) });
    at = next;
  }
  return parts;
}

function addFile(owner, fields) {
  const id = `file-${crypto.randomBytes(4).toString('hex')}`;
  files.set(id, { owner: owner.toLowerCase(), ...fields });
  return id;
}

// POST /files/upload and GET /files/{id}/download of `owner`. True when handled.
function handleFiles(method, path, raw, headers, owner, send, sendBytes) {
  if (path === '/files/upload' && method === 'POST') {
    const parts = parseMultipart(raw, headers['content-type']);
    const file = parts.find((p) => p.name === 'file');
    if (!file) {
      send(400, { error: 'No file' });
      return true;
    }
    const source = parts.find((p) => p.name === 'source');
    const id = addFile(owner, { filename: file.filename || 'file', type: file.type || 'application/octet-stream', source: source ? source.data.toString() : null, bytes: file.data });
    send(200, { id, filename: file.filename, url: `/files/${id}/download` });
    return true;
  }
  const m = /^\/files\/([^/]+)\/download$/.exec(path);
  if (m && method === 'GET') {
    const file = files.get(decodeURIComponent(m[1]));
    if (!file) send(404, { error: 'File not found' });
    else if (file.owner !== owner.toLowerCase()) send(403, { error: 'Not your file' });
    else sendBytes(200, file.type, file.bytes);
    return true;
  }
  return false;
}

// The control view: every file with its bytes in Base64.
const listFiles = () => [...files.entries()].map(([id, f]) => ({ id, filename: f.filename, type: f.type, source: f.source, size: f.bytes.length, base64: f.bytes.toString('base64') }));

const reset = () => files.clear();

module.exports = { parseMultipart, addFile, handleFiles, listFiles, reset };
