'use strict';
// Ethereum personal-message signatures for the fake service and its tests, in plain
// JavaScript with no packages: Keccak-256, secp256k1 over BigInt, EIP-191 hashing,
// signing (random k from node:crypto) and public-key recovery. Slow and not
// constant-time: a test tool, never for real keys.
const crypto = require('node:crypto');

// --- Keccak-256 (the original padding 0x01, not SHA3's 0x06) ---------------------------

const MASK64 = (1n << 64n) - 1n;
const ROUND_CONSTANTS = [
  0x0000000000000001n, 0x0000000000008082n, 0x800000000000808an, 0x8000000080008000n,
  0x000000000000808bn, 0x0000000080000001n, 0x8000000080008081n, 0x8000000000008009n,
  0x000000000000008an, 0x0000000000000088n, 0x0000000080008009n, 0x000000008000000an,
  0x000000008000808bn, 0x800000000000008bn, 0x8000000000008089n, 0x8000000000008003n,
  0x8000000000008002n, 0x8000000000000080n, 0x000000000000800an, 0x800000008000000an,
  0x8000000080008081n, 0x8000000000008080n, 0x0000000080000001n, 0x8000000080008008n,
];
const ROTATIONS = [0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14];

function rotl(x, n) {
  const r = BigInt(n);
  return r === 0n ? x : ((x << r) | (x >> (64n - r))) & MASK64;
}

function keccakF(state) {
  for (let round = 0; round < 24; round += 1) {
    const c = [];
    for (let x = 0; x < 5; x += 1) c[x] = state[x] ^ state[x + 5] ^ state[x + 10] ^ state[x + 15] ^ state[x + 20];
    for (let x = 0; x < 5; x += 1) {
      const d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (let y = 0; y < 25; y += 5) state[y + x] ^= d;
    }
    const b = new Array(25);
    for (let x = 0; x < 5; x += 1) {
      for (let y = 0; y < 5; y += 1) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(state[x + 5 * y], ROTATIONS[x + 5 * y]);
    }
    for (let y = 0; y < 25; y += 5) {
      for (let x = 0; x < 5; x += 1) state[y + x] = b[y + x] ^ (~b[y + ((x + 1) % 5)] & MASK64 & b[y + ((x + 2) % 5)]);
    }
    state[0] ^= ROUND_CONSTANTS[round];
  }
}

function keccak256(input) {
  const data = Buffer.from(input);
  const rate = 136;
  const padded = Buffer.alloc((Math.floor(data.length / rate) + 1) * rate);
  data.copy(padded);
  padded[data.length] ^= 0x01;
  padded[padded.length - 1] ^= 0x80;
  const state = new Array(25).fill(0n);
  for (let offset = 0; offset < padded.length; offset += rate) {
    for (let i = 0; i < rate / 8; i += 1) state[i] ^= padded.readBigUInt64LE(offset + 8 * i);
    keccakF(state);
  }
  const out = Buffer.alloc(32);
  for (let i = 0; i < 4; i += 1) out.writeBigUInt64LE(state[i], 8 * i);
  return out;
}

// --- secp256k1 --------------------------------------------------------------------------

const P = 0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2fn;
const N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
const G = {
  x: 0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798n,
  y: 0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8n,
};

function mod(a, m) {
  const r = a % m;
  return r < 0n ? r + m : r;
}

function modPow(base, exp, m) {
  let result = 1n;
  let b = mod(base, m);
  let e = exp;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return result;
}

function inverse(a, m) {
  return modPow(a, m - 2n, m); // both moduli are prime
}

function add(p1, p2) {
  if (!p1) return p2;
  if (!p2) return p1;
  let lambda;
  if (p1.x === p2.x) {
    if (mod(p1.y + p2.y, P) === 0n) return null;
    lambda = mod(3n * p1.x * p1.x * inverse(2n * p1.y, P), P);
  } else {
    lambda = mod((p2.y - p1.y) * inverse(p2.x - p1.x, P), P);
  }
  const x = mod(lambda * lambda - p1.x - p2.x, P);
  return { x, y: mod(lambda * (p1.x - x) - p1.y, P) };
}

function multiply(point, scalar) {
  let result = null;
  let addend = point;
  let k = scalar;
  while (k > 0n) {
    if (k & 1n) result = add(result, addend);
    addend = add(addend, addend);
    k >>= 1n;
  }
  return result;
}

const hex64 = (n) => n.toString(16).padStart(64, '0');
const toBig = (buf) => BigInt(`0x${Buffer.from(buf).toString('hex') || '0'}`);

function parsePrivateKey(text) {
  const digits = String(text).replace(/^0x/, '');
  if (!/^[0-9a-fA-F]{64}$/.test(digits)) throw new Error('private key must be 64 hexadecimal digits');
  const d = BigInt(`0x${digits}`);
  if (d === 0n || d >= N) throw new Error('private key out of range');
  return d;
}

function addressOfPoint(point) {
  const raw = Buffer.from(hex64(point.x) + hex64(point.y), 'hex');
  return `0x${keccak256(raw).subarray(12).toString('hex')}`;
}

// EIP-55 mixed-case form of an address.
function checksumAddress(address) {
  const lower = String(address).toLowerCase().replace(/^0x/, '');
  const hash = keccak256(Buffer.from(lower, 'ascii')).toString('hex');
  let out = '0x';
  for (let i = 0; i < lower.length; i += 1) out += parseInt(hash[i], 16) >= 8 ? lower[i].toUpperCase() : lower[i];
  return out;
}

// A fresh key: { privateKey "0x"+64 hex, publicKey "0x04"+128 hex, address (EIP-55) }.
function createKey() {
  for (;;) {
    const d = toBig(crypto.randomBytes(32));
    if (d === 0n || d >= N) continue;
    return keyFromPrivate(`0x${hex64(d)}`);
  }
}

function keyFromPrivate(privateKey) {
  const d = parsePrivateKey(privateKey);
  const q = multiply(G, d);
  return {
    privateKey: `0x${hex64(d)}`,
    publicKey: `0x04${hex64(q.x)}${hex64(q.y)}`,
    address: checksumAddress(addressOfPoint(q)),
  };
}

// EIP-191 version 0x45: "\x19Ethereum Signed Message:\n" + decimal byte length + message.
function hashMessage(message) {
  const bytes = Buffer.from(message, 'utf8');
  return keccak256(Buffer.concat([Buffer.from(`\x19Ethereum Signed Message:\n${bytes.length}`, 'utf8'), bytes]));
}

// "0x" + r + s + v (1b or 1c), 132 characters, low s.
function signMessage(message, privateKey) {
  const d = parsePrivateKey(privateKey);
  const e = toBig(hashMessage(message));
  for (;;) {
    const k = toBig(crypto.randomBytes(32));
    if (k === 0n || k >= N) continue;
    const point = multiply(G, k);
    const r = mod(point.x, N);
    if (r === 0n) continue;
    let s = mod(inverse(k, N) * (e + r * d), N);
    if (s === 0n) continue;
    let recovery = Number(point.y & 1n) ^ (point.x >= N ? 2 : 0);
    if (s > N / 2n) {
      s = N - s;
      recovery ^= 1;
    }
    if (recovery > 1) continue;
    return `0x${hex64(r)}${hex64(s)}${(27 + recovery).toString(16)}`;
  }
}

const SIGNATURE_FORM = /^0x[0-9a-fA-F]{128}(1b|1c|1B|1C)$/;

function isSignatureForm(text) {
  return typeof text === 'string' && SIGNATURE_FORM.test(text);
}

// The address (lower case) whose key made this signature of the message, or null.
function recoverAddress(message, signature) {
  if (!isSignatureForm(signature)) return null;
  const r = BigInt(`0x${signature.slice(2, 66)}`);
  const s = BigInt(`0x${signature.slice(66, 130)}`);
  const recovery = parseInt(signature.slice(130, 132), 16) - 27;
  if (r === 0n || r >= N || s === 0n || s >= N) return null;
  const x = r;
  const alpha = mod(x * x * x + 7n, P);
  let y = modPow(alpha, (P + 1n) / 4n, P);
  if (mod(y * y, P) !== alpha) return null;
  if (Number(y & 1n) !== recovery) y = P - y;
  const e = toBig(hashMessage(message));
  const rInv = inverse(r, N);
  const q = add(multiply({ x, y }, mod(s * rInv, N)), multiply(G, mod(-e * rInv, N)));
  return q ? addressOfPoint(q) : null;
}

module.exports = {
  keccak256,
  hashMessage,
  createKey,
  keyFromPrivate,
  checksumAddress,
  signMessage,
  recoverAddress,
  isSignatureForm,
};
