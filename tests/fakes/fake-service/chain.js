'use strict';
// The points chain in the fake service: one chain behind five JSON-RPC nodes at `/rpc/1` …
// `/rpc/5`. It keeps coin (DBC) balances, the points token's balances and allowances, the
// accounts' nonces, a pool of unmined transactions and receipts. Signed raw transactions are
// decoded for real (ethers, from the interface's packages) and mined at once unless mining
// is off. Each node can be bent on its own: down, hanging, on another chain, or refusing
// transactions with one of the nodes' usual errors. Tests drive it through `/_fake/chain`.

const path = require('node:path');
const { Transaction } = require(path.join(__dirname, '..', '..', '..', 'ui', 'node_modules', 'ethers'));

const NODE_COUNT = 5;
const SELECTOR = { balanceOf: '70a08231', allowance: 'dd62ed3e', approve: '095ea7b3', transfer: 'a9059cbb' };
const GAS = { plain: 21_000n, call: 46_000n };
const GWEI = 1_000_000_000n;

// The texts a node answers when it refuses a transaction.
const REFUSALS = {
  alreadyKnown: 'already known',
  nonceTooLow: 'nonce too low',
  replacementFeeTooLow: 'replacement fee too low',
  insufficientFunds: 'insufficient funds for gas * price + value',
};
const NODE_DEFAULTS = { down: false, hang: false, chainId: null, refuse: null };

const lower = (address) => String(address || '').toLowerCase();
const hex = (value) => `0x${BigInt(value).toString(16)}`;
const word = (value) => BigInt(value).toString(16).padStart(64, '0');

function freshChain() {
  return {
    chainId: 19850818,
    token: '0x7000000000000000000000000000000000000001',
    gasPrice: (10n * GWEI).toString(), // null: the nodes name no gas price
    mining: true,
    blockNumber: 100,
    coin: {}, // address → wei (decimal text)
    tokens: {}, // address → raw token units (decimal text)
    allowances: {}, // owner → spender → raw units (decimal text)
    nonces: {}, // address → confirmed transaction count
    pool: [], // sent, not mined
    mined: [], // mined, oldest first
    nodes: Object.fromEntries(Array.from({ length: NODE_COUNT }, (_, i) => [String(i + 1), { ...NODE_DEFAULTS }])),
  };
}
let chain = freshChain();
let hung = [];

function resetChain() {
  for (const res of hung) res.destroy();
  hung = [];
  chain = freshChain();
}

const amount = (table, address) => BigInt(table[lower(address)] || '0');
const setAmount = (table, address, value) => {
  table[lower(address)] = value.toString();
};

// `POST /_fake/chain`: merges the given members; amounts as decimal text.
function setChain(values) {
  for (const [key, value] of Object.entries(values)) {
    if (key === 'nodes') {
      for (const [id, node] of Object.entries(value || {})) {
        if (!chain.nodes[id]) throw new Error(`unknown node: ${id}`);
        for (const [name, setting] of Object.entries(node || {})) {
          if (!(name in NODE_DEFAULTS)) throw new Error(`unknown node switch: ${name}`);
          if (name === 'refuse' && setting !== null && !(setting in REFUSALS)) throw new Error(`unknown refusal: ${setting}`);
          chain.nodes[id][name] = setting === null ? NODE_DEFAULTS[name] : setting;
        }
      }
    } else if (['coin', 'tokens'].includes(key)) {
      for (const [address, units] of Object.entries(value || {})) setAmount(chain[key], address, BigInt(units));
    } else if (key === 'allowances') {
      for (const [owner, spenders] of Object.entries(value || {})) {
        chain.allowances[lower(owner)] ??= {};
        for (const [spender, units] of Object.entries(spenders)) setAmount(chain.allowances[lower(owner)], spender, BigInt(units));
      }
    } else if (['chainId', 'token', 'gasPrice', 'mining', 'nonces'].includes(key)) {
      chain[key] = key === 'nonces' ? Object.fromEntries(Object.entries(value).map(([a, n]) => [lower(a), n])) : value;
    } else {
      throw new Error(`unknown chain member: ${key}`);
    }
  }
  if (chain.mining) mineAll();
}

// --- mining -------------------------------------------------------------------------------

const priceOf = (tx) => BigInt(tx.gasPrice ?? tx.maxFeePerGas ?? 0n);
const pendingOf = (from) => chain.pool.filter((entry) => entry.from === from);

function receiptOf(entry) {
  return {
    transactionHash: entry.hash,
    transactionIndex: '0x0',
    blockHash: `0x${word(entry.blockNumber).replace(/^0+/, '').padStart(64, 'b')}`,
    blockNumber: hex(entry.blockNumber),
    from: entry.from,
    to: entry.to,
    contractAddress: null,
    cumulativeGasUsed: hex(entry.gasUsed),
    gasUsed: hex(entry.gasUsed),
    effectiveGasPrice: hex(entry.price),
    logs: [],
    logsBloom: `0x${'0'.repeat(512)}`,
    status: '0x1',
    type: hex(entry.type),
  };
}

// Applies one transaction: its token call, its value, the gas it burns, its nonce.
function mine(entry) {
  chain.blockNumber += 1;
  entry.blockNumber = chain.blockNumber;
  const data = entry.data.slice(2);
  const selector = data.slice(0, 8);
  const isToken = entry.to === lower(chain.token);
  entry.gasUsed = (isToken ? GAS.call : GAS.plain).toString();
  if (isToken && selector === SELECTOR.approve) {
    const spender = `0x${data.slice(8 + 24, 8 + 64)}`;
    chain.allowances[entry.from] ??= {};
    setAmount(chain.allowances[entry.from], spender, BigInt(`0x${data.slice(72, 136)}`));
  } else if (isToken && selector === SELECTOR.transfer) {
    const to = `0x${data.slice(8 + 24, 8 + 64)}`;
    const units = BigInt(`0x${data.slice(72, 136)}`);
    setAmount(chain.tokens, entry.from, amount(chain.tokens, entry.from) - units);
    setAmount(chain.tokens, to, amount(chain.tokens, to) + units);
  }
  const spent = BigInt(entry.gasUsed) * BigInt(entry.price) + BigInt(entry.value);
  setAmount(chain.coin, entry.from, amount(chain.coin, entry.from) - spent);
  if (entry.to) setAmount(chain.coin, entry.to, amount(chain.coin, entry.to) + BigInt(entry.value));
  chain.nonces[entry.from] = entry.nonce + 1;
  chain.mined.push(entry);
}

// Mines every pool entry whose nonce is its sender's next, until none is.
function mineAll() {
  for (let found = true; found; ) {
    found = false;
    for (const entry of [...chain.pool]) {
      if (entry.nonce !== (chain.nonces[entry.from] || 0)) continue;
      chain.pool.splice(chain.pool.indexOf(entry), 1);
      mine(entry);
      found = true;
    }
  }
}

// --- JSON-RPC -----------------------------------------------------------------------------

class RpcError extends Error {
  constructor(message, code = -32000) {
    super(message);
    this.code = code;
  }
}

function sendRaw(node, raw) {
  let tx;
  try {
    tx = Transaction.from(raw);
  } catch (error) {
    throw new RpcError(`invalid raw transaction: ${error.shortMessage || error.message}`, -32602);
  }
  const nodeChain = BigInt(node.chainId ?? chain.chainId);
  if (tx.chainId !== nodeChain) throw new RpcError(`invalid chain id: ${tx.chainId}, this node is on ${nodeChain}`);
  if (node.refuse) throw new RpcError(REFUSALS[node.refuse]);
  const from = lower(tx.from);
  if (chain.pool.concat(chain.mined).some((entry) => entry.hash === tx.hash)) throw new RpcError(REFUSALS.alreadyKnown);
  const confirmed = chain.nonces[from] || 0;
  if (tx.nonce < confirmed) throw new RpcError(REFUSALS.nonceTooLow);
  const price = priceOf(tx);
  if (amount(chain.coin, from) < tx.gasLimit * price + tx.value) throw new RpcError(REFUSALS.insufficientFunds);
  const replaced = chain.pool.find((entry) => entry.from === from && entry.nonce === tx.nonce);
  if (replaced && price * 100n < BigInt(replaced.price) * 110n) throw new RpcError(REFUSALS.replacementFeeTooLow);
  if (!replaced && tx.nonce > confirmed + pendingOf(from).length) throw new RpcError('nonce too high');
  if (replaced) chain.pool.splice(chain.pool.indexOf(replaced), 1);
  chain.pool.push({
    hash: tx.hash, from, to: lower(tx.to), nonce: tx.nonce, value: tx.value.toString(), data: tx.data,
    gasLimit: tx.gasLimit.toString(), price: price.toString(), type: tx.type ?? 0, chainId: tx.chainId.toString(),
  });
  if (chain.mining) mineAll();
  return tx.hash;
}

function call(params) {
  const { to, data = '0x' } = params[0] || {};
  if (lower(to) !== lower(chain.token)) return '0x';
  const body = String(data).slice(2);
  const first = `0x${body.slice(8 + 24, 8 + 64)}`;
  if (body.startsWith(SELECTOR.balanceOf)) return `0x${word(amount(chain.tokens, first))}`;
  if (body.startsWith(SELECTOR.allowance)) {
    const spender = `0x${body.slice(72 + 24, 136)}`;
    return `0x${word(amount(chain.allowances[lower(first)] || {}, spender))}`;
  }
  throw new RpcError('execution reverted', 3);
}

function block(tag) {
  const number = tag === 'latest' || tag === 'pending' ? chain.blockNumber : Number(BigInt(tag));
  return {
    number: hex(number), hash: `0x${word(number + 1).replace(/^0/, 'b')}`, parentHash: `0x${word(number).replace(/^0/, 'b')}`,
    timestamp: hex(Math.floor(Date.now() / 1000)), nonce: '0x0000000000000000', difficulty: '0x0',
    gasLimit: hex(30_000_000), gasUsed: '0x0', miner: `0x${'0'.repeat(40)}`, extraData: '0x',
    stateRoot: `0x${'0'.repeat(64)}`, receiptsRoot: `0x${'0'.repeat(64)}`, transactions: [],
  };
}

function transactionByHash(hash) {
  const entry = chain.pool.concat(chain.mined).find((candidate) => candidate.hash === hash);
  if (!entry) return null;
  return {
    hash: entry.hash, from: entry.from, to: entry.to, nonce: hex(entry.nonce), value: hex(entry.value), input: entry.data,
    gas: hex(entry.gasLimit), gasPrice: hex(entry.price), type: hex(entry.type), chainId: hex(entry.chainId),
    blockNumber: entry.blockNumber ? hex(entry.blockNumber) : null, blockHash: null, transactionIndex: entry.blockNumber ? '0x0' : null,
    r: '0x1', s: '0x1', v: '0x1b',
  };
}

function answerMethod(node, method, params = []) {
  switch (method) {
    case 'eth_chainId':
    case 'net_version':
      return method === 'eth_chainId' ? hex(node.chainId ?? chain.chainId) : String(node.chainId ?? chain.chainId);
    case 'eth_blockNumber':
      return hex(chain.blockNumber);
    case 'eth_getBlockByNumber':
      return block(params[0]);
    case 'eth_getBalance':
      return hex(amount(chain.coin, params[0]));
    case 'eth_getTransactionCount': {
      const from = lower(params[0]);
      const confirmed = chain.nonces[from] || 0;
      return hex(params[1] === 'pending' ? confirmed + pendingOf(from).length : confirmed);
    }
    case 'eth_gasPrice':
      if (chain.gasPrice === null) throw new RpcError('gas price unavailable');
      return hex(chain.gasPrice);
    case 'eth_estimateGas':
      return hex(lower(params[0]?.to) === lower(chain.token) ? 60_000 : 21_000);
    case 'eth_call':
      return call(params);
    case 'eth_sendRawTransaction':
      return sendRaw(node, params[0]);
    case 'eth_getTransactionReceipt': {
      const entry = chain.mined.find((candidate) => candidate.hash === params[0]);
      return entry ? receiptOf(entry) : null;
    }
    case 'eth_getTransactionByHash':
      return transactionByHash(params[0]);
    default:
      throw new RpcError(`the method ${method} does not exist/is not available`, -32601);
  }
}

function answerOne(node, request) {
  const id = request && request.id !== undefined ? request.id : null;
  try {
    return { jsonrpc: '2.0', id, result: answerMethod(node, request.method, request.params) };
  } catch (error) {
    const code = error instanceof RpcError ? error.code : -32603;
    return { jsonrpc: '2.0', id, error: { code, message: error.message } };
  }
}

// Answers `/rpc/<n>` and `/_fake/chain`; false for any other path.
function handleChain(req, res, path, body, send) {
  if (path === '/_fake/chain') {
    if (req.method === 'GET') return send(req, res, 200, chain), true;
    try {
      setChain(body || {});
    } catch (error) {
      return send(req, res, 400, { error: error.message }), true;
    }
    return send(req, res, 200, chain), true;
  }
  const match = /^\/rpc\/(\d+)$/.exec(path);
  if (!match || req.method !== 'POST') return false;
  const node = chain.nodes[match[1]];
  if (!node) return send(req, res, 404, { error: `No node ${match[1]}` }), true;
  if (node.down) return req.socket.destroy(), true;
  if (node.hang) return hung.push(res), true;
  if (body === undefined || body === null) return send(req, res, 200, answerOne(node, null)), true;
  return send(req, res, 200, Array.isArray(body) ? body.map((request) => answerOne(node, request)) : answerOne(node, body)), true;
}

module.exports = { handleChain, resetChain, chainState: () => chain };
