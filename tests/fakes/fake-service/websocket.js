'use strict';
// The server side of a WebSocket (RFC 6455) over node:http's upgrade: the handshake, masked
// client frames (fragments joined), ping → pong, close, and text messages out. Enough for
// the device socket of the fake service; no extensions, messages up to 4 MiB.
const crypto = require('node:crypto');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 4 << 20;

function frameHeader(opcode, length) {
  if (length < 126) return Buffer.from([0x80 | opcode, length]);
  if (length < 65536) {
    const header = Buffer.from([0x80 | opcode, 126, 0, 0]);
    header.writeUInt16BE(length, 2);
    return header;
  }
  const header = Buffer.alloc(10);
  header[0] = 0x80 | opcode;
  header[1] = 127;
  header.writeBigUInt64BE(BigInt(length), 2);
  return header;
}

class Connection {
  constructor(socket, handlers) {
    this.socket = socket;
    this.handlers = handlers;
    this.buffer = Buffer.alloc(0);
    this.fragments = null;
    this.open = true;
  }

  write(opcode, payload) {
    if (!this.open || this.socket.destroyed) return false;
    this.socket.write(Buffer.concat([frameHeader(opcode, payload.length), payload]));
    return true;
  }

  sendText(text) {
    return this.write(0x1, Buffer.from(text, 'utf8'));
  }

  close(code = 1000) {
    if (!this.open) return;
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    this.write(0x8, payload);
    this.ended();
    this.socket.end();
  }

  ended() {
    if (!this.open) return;
    this.open = false;
    this.handlers.onClose?.();
  }

  feed(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    while (this.open && this.buffer.length >= 2) {
      const fin = (this.buffer[0] & 0x80) !== 0;
      const opcode = this.buffer[0] & 0x0f;
      if ((this.buffer[1] & 0x80) === 0) return this.close(1002);
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return undefined;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return undefined;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (length > MAX_MESSAGE) return this.close(1009);
      if (this.buffer.length < offset + 4 + length) return undefined;
      const mask = this.buffer.subarray(offset, offset + 4);
      const payload = Buffer.from(this.buffer.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
      this.buffer = this.buffer.subarray(offset + 4 + length);
      this.onFrame(fin, opcode, payload);
    }
    return undefined;
  }

  onFrame(fin, opcode, payload) {
    if (opcode === 0x8) return this.close(1000);
    if (opcode === 0x9) return void this.write(0xa, payload);
    if (opcode === 0xa) return undefined;
    if (opcode === 0x0 && this.fragments) this.fragments.push(payload);
    else if (opcode === 0x1 || opcode === 0x2) this.fragments = [payload];
    else return this.close(1002);
    if (!fin) return undefined;
    const whole = Buffer.concat(this.fragments);
    this.fragments = null;
    return this.handlers.onText?.(whole.toString('utf8'));
  }
}

// Answers the upgrade with 101 and gives the connection; `handlers` are onText(text) and
// onClose().
function acceptWebSocket(req, socket, head, handlers) {
  const key = req.headers['sec-websocket-key'];
  if ((req.headers.upgrade || '').toLowerCase() !== 'websocket' || !key) {
    refuseUpgrade(socket, 400, 'Bad Request');
    return null;
  }
  const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
  socket.write(
    `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
  const connection = new Connection(socket, handlers);
  socket.on('data', (data) => connection.feed(data));
  socket.on('close', () => connection.ended());
  socket.on('error', () => connection.ended());
  if (head && head.length > 0) connection.feed(head);
  return connection;
}

function refuseUpgrade(socket, status, text) {
  socket.on('error', () => {});
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

module.exports = { acceptWebSocket, refuseUpgrade };
