// Self-test of the fake's chain nodes, driven by the wallet library the interface uses:
// reads, an approval mined at once, batches, the pool with mining off, a replacement, and
// each node switch. Usage: node chain_selftest.mjs [scratch folder]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { Contract, JsonRpcProvider, Network, Wallet, parseUnits } = createRequire(import.meta.url)(
  path.join(here, '..', '..', '..', 'ui', 'node_modules', 'ethers'),
);
const scratch = process.argv[2] ? path.resolve(process.argv[2]) : fs.mkdtempSync(path.join(os.tmpdir(), 'fake-chain-'));
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}\n${error && error.stack ? error.stack : error}`);
  }
}

const child = spawn(process.execPath, [path.join(here, 'server.js')], {
  env: { PATH: process.env.PATH, HOME: scratch, TMPDIR: scratch, FAKE_SVC_PORT: '0' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
process.on('exit', () => {
  try {
    process.kill(child.pid, 'SIGKILL');
  } catch (_) {
    // Already gone.
  }
});
const base = await new Promise((resolve, reject) => {
  let seen = '';
  child.stdout.on('data', (chunk) => {
    seen += chunk;
    const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
    if (match) resolve(match[1]);
  });
  child.on('exit', (code) => reject(new Error(`fake exited with ${code}`)));
});

const CHAIN_ID = 19850818;
const ERC20 = ['function balanceOf(address) view returns (uint256)', 'function allowance(address,address) view returns (uint256)', 'function approve(address,uint256) returns (bool)'];
const control = async (body) => {
  const response = await fetch(`${base}/_fake/chain`, body ? { method: 'POST', body: JSON.stringify(body) } : {});
  return { status: response.status, body: await response.json() };
};
const provider = (n) => new JsonRpcProvider(`${base}/rpc/${n}`, Network.from(CHAIN_ID), { staticNetwork: true });
const rpc = async (n, body) => (await fetch(`${base}/rpc/${n}`, { method: 'POST', body: JSON.stringify(body) })).json();

const owner = Wallet.createRandom();
const spender = Wallet.createRandom().address;
const { token } = (await control()).body;
await control({ coin: { [owner.address]: parseUnits('1', 18).toString() }, tokens: { [owner.address]: parseUnits('250', 18).toString() } });

await check('reads: token balance, coin balance, counts, a batch of two', async () => {
  const node = provider(1);
  const contract = new Contract(token, ERC20, node);
  assert.equal(await contract.balanceOf(owner.address), parseUnits('250', 18));
  assert.equal(await node.getBalance(owner.address), parseUnits('1', 18));
  const batch = await rpc(2, [
    { jsonrpc: '2.0', id: 1, method: 'eth_getTransactionCount', params: [owner.address, 'latest'] },
    { jsonrpc: '2.0', id: 2, method: 'eth_chainId', params: [] },
  ]);
  assert.deepEqual(batch.map((reply) => [reply.id, reply.result]), [[1, '0x0'], [2, `0x${CHAIN_ID.toString(16)}`]]);
  assert.equal((await rpc(3, { jsonrpc: '2.0', id: 7, method: 'eth_nope' })).error.code, -32601);
});

await check('an approval is decoded, mined at once and read back; gas and nonce are spent', async () => {
  const signer = owner.connect(provider(4));
  const sent = await new Contract(token, ERC20, signer).approve(spender, 10_000n * 10n ** 18n);
  const receipt = await sent.wait(1, 5000);
  assert.equal(receipt.status, 1);
  assert.equal(await new Contract(token, ERC20, provider(5)).allowance(owner.address, spender), 10_000n * 10n ** 18n);
  assert.equal(await provider(1).getTransactionCount(owner.address, 'latest'), 1);
  assert.ok((await provider(1).getBalance(owner.address)) < parseUnits('1', 18));
});

await check('mining off: pending exceeds latest; a cheap replacement is refused, a 1.5x one replaces it', async () => {
  await control({ mining: false });
  const signer = owner.connect(provider(1));
  const price = 10n ** 10n;
  const raw = await owner.signTransaction({ to: owner.address, value: 0, gasLimit: 21000, gasPrice: price, nonce: 1, chainId: CHAIN_ID, type: 0 });
  const first = await provider(1).broadcastTransaction(raw);
  assert.deepEqual(
    [await provider(2).getTransactionCount(owner.address, 'latest'), await provider(2).getTransactionCount(owner.address, 'pending')],
    [1, 2],
  );
  await assert.rejects(provider(3).broadcastTransaction(raw), /already known/);
  await assert.rejects(signer.sendTransaction({ to: spender, value: 0, gasLimit: 21000, gasPrice: price, nonce: 1, type: 0 }), /replacement fee too low/);
  const second = await signer.sendTransaction({ to: owner.address, value: 0, gasLimit: 21000, gasPrice: (price * 150n) / 100n, nonce: 1, type: 0 });
  assert.equal((await control()).body.pool.length, 1);
  await control({ mining: true });
  assert.equal((await provider(1).getTransactionReceipt(second.hash)).status, 1);
  assert.equal(await provider(1).getTransactionReceipt(first.hash), null);
  await assert.rejects(signer.sendTransaction({ to: owner.address, value: 0, gasLimit: 21000, gasPrice: price, nonce: 0, type: 0 }), /nonce too low/);
});

await check('node switches: refusals, another chain, no gas price, down and hanging nodes', async () => {
  const poor = Wallet.createRandom();
  await assert.rejects(poor.connect(provider(1)).sendTransaction({ to: poor.address, gasLimit: 21000, gasPrice: 1, type: 0 }), /insufficient funds/);
  const refusals = { alreadyKnown: /already known/, nonceTooLow: /nonce too low/, replacementFeeTooLow: /replacement fee too low/, insufficientFunds: /insufficient funds/ };
  for (const [refuse, text] of Object.entries(refusals)) {
    await control({ nodes: { 2: { refuse } } });
    await assert.rejects(owner.connect(provider(2)).sendTransaction({ to: owner.address, gasLimit: 21000, gasPrice: 10n ** 10n, type: 0 }), text);
  }
  await control({ nodes: { 2: { refuse: null }, 3: { chainId: 1 } } });
  assert.equal((await rpc(3, { jsonrpc: '2.0', id: 1, method: 'eth_chainId' })).result, '0x1');
  await assert.rejects(owner.connect(provider(3)).sendTransaction({ to: owner.address, gasLimit: 21000, gasPrice: 10n ** 10n, type: 0 }), /invalid chain id/);
  await control({ gasPrice: null });
  assert.match((await rpc(1, { jsonrpc: '2.0', id: 1, method: 'eth_gasPrice' })).error.message, /gas price/);
  await control({ nodes: { 4: { down: true }, 5: { hang: true } } });
  await assert.rejects(fetch(`${base}/rpc/4`, { method: 'POST', body: '{}' }));
  const hanging = fetch(`${base}/rpc/5`, { method: 'POST', body: '{}', signal: AbortSignal.timeout(300) });
  await assert.rejects(hanging, /abort|timeout/i);
  assert.equal((await control({ nodes: { 9: { down: true } } })).status, 400);
  assert.equal((await control({ nodes: { 1: { refuse: 'tired' } } })).status, 400);
  await fetch(`${base}/_fake/reset`, { method: 'POST', body: '{}' });
  const after = (await control()).body;
  assert.deepEqual([after.nodes['5'].hang, after.gasPrice, after.mined.length], [false, '10000000000', 0]);
});

child.kill('SIGTERM');
if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
console.log('all chain checks passed');
