'use strict';
// The account's ledger in the fake service: the points balance, the transactions, the server
// wallet, the usage figures and the store's purchase page; `accounts` gives single accounts
// values of their own. Tests set it through
// `POST /_fake/ledger` and read it back with `GET /_fake/ledger`.

const DAY_MS = 86_400_000;

function seedTransactions(count, now = Date.now()) {
  const types = ['recharge', 'consume', 'refund', 'consume'];
  const sources = ['app', 'panel', 'telegram', 'api'];
  return Array.from({ length: count }, (_, i) => ({
    id: count - i,
    amount: types[i % 4] === 'consume' ? -(10 + i) : 100 + i,
    type: types[i % 4],
    description: types[i % 4] === 'consume' ? `Chat with gpt-4o #${count - i}` : '',
    model: 'gpt-4o',
    skill: '',
    tokens_used: 1000 + i,
    created_at: new Date(now - i * 3_600_000).toISOString(),
    source: sources[i % 4],
  }));
}

const DEFAULT_LEDGER = () => ({
  points: 12345,
  transactions: seedTransactions(45),
  serverWallet: '',
  referral: { pending: 2.5, claimed: 1, minClaim: 1 },
  memory: { subscription: null, backups: [], uploads: [] },
  // What one account sees instead of the shared ledger, by lower-case address:
  // {points?, usageRequests?, referralCode?, subscription?} (read only).
  accounts: {},
});
let ledger = DEFAULT_LEDGER();

function setLedger(values) {
  for (const [key, value] of Object.entries(values)) {
    if (key === 'transactionCount') ledger.transactions = seedTransactions(Number(value) || 0);
    else if (key in ledger) ledger[key] = value === null ? DEFAULT_LEDGER()[key] : value;
    else throw new Error(`unknown ledger member: ${key}`);
  }
}

function resetLedger() {
  ledger = DEFAULT_LEDGER();
}

const intParam = (url, name, fallback) => {
  const value = Number.parseInt(url.searchParams.get(name) || '', 10);
  return Number.isFinite(value) && value > 0 ? value : fallback;
};

function page(url, list) {
  const number = intParam(url, 'page', 1);
  const limit = intParam(url, 'limit', 20);
  return list.slice((number - 1) * limit, number * limit);
}

const TASKS = ['chat', 'code', 'math', 'image_gen'];
const MODELS = [['gemini', 'gemini-2.5-pro'], ['claude', 'claude-sonnet-4'], ['openai', 'gpt-4o'], ['deepseek', 'deepseek-v3']];

// The member of the account's own view, else undefined.
const ownOf = (address, key) => {
  const own = ledger.accounts[String(address || '').toLowerCase()];
  return own && key in own ? own[key] : undefined;
};

function usageStats(period, address) {
  const days = period === '30d' ? 30 : period === 'all' ? 60 : 7;
  const daily = Array.from({ length: days }, (_, i) => ({
    date: new Date(Date.now() - i * DAY_MS).toISOString().slice(0, 10),
    input_tokens: (i + 1) * 1000,
    output_tokens: (i + 1) * 400,
    thinking_tokens: i % 2 ? 0 : 100,
    points_cost: (i + 1) * 3,
  }));
  const sum = (key) => daily.reduce((total, day) => total + day[key], 0);
  return {
    period,
    total_requests: ownOf(address, 'usageRequests') ?? days * 4,
    total_tokens: sum('input_tokens') + sum('output_tokens') + sum('thinking_tokens'),
    total_points: sum('points_cost'),
    daily_stats: daily,
    top_models: MODELS.map(([provider, model], i) => ({ provider, model, request_count: days - i, total_points: (days - i) * 7 })),
    task_type_stats: TASKS.map((task_type, i) => ({ task_type, request_count: days - i, total_points: (days - i) * 5 })),
  };
}

function usageLogs() {
  return ledger.transactions
    .filter((entry) => entry.type === 'consume')
    .map((entry, i) => ({
      id: entry.id,
      task_type: TASKS[i % TASKS.length],
      success: i % 5 !== 4,
      created_at: entry.created_at,
      provider: MODELS[i % MODELS.length][0],
      model: MODELS[i % MODELS.length][1],
      response_time: i % 3 ? 1250 + i : 0,
      request_summary: `Request ${entry.id}`,
      input_tokens: entry.tokens_used,
      output_tokens: 300 + i,
      thinking_tokens: i % 2 ? 0 : 50,
      image_count: TASKS[i % TASKS.length] === 'image_gen' ? 1 : 0,
      video_seconds: 0,
      points_cost: Math.abs(entry.amount),
      ...(i % 5 === 4 ? { error_message: 'Upstream timeout' } : {}),
    }));
}

const PRICING_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>Tarnquill points</title></head>'
  + '<body><h1>Buy points</h1><p id="account"></p><script>document.getElementById("account").textContent = '
  + 'new URLSearchParams(location.search).get("id") || "";</script></body></html>';

function referralStats(address) {
  const r = ledger.referral;
  return {
    referral_code: ownOf(address, 'referralCode') ?? 'KST123',
    has_discount: true,
    discount_rate: 0.05,
    total_referees: 2,
    active_referees: 1,
    total_earned: r.pending + r.claimed,
    pending_balance: r.pending,
    total_claimed: r.claimed,
    min_claim_usd: r.minClaim,
  };
}

const REFEREES = [
  { user_id: 'u1', nickname: '', wallet_address: '0x1111111111111111111111111111111111111111', is_active: true, days: 20, total_spent: 12.5, commission: 1.25 },
  { user_id: 'u2', nickname: 'Mia', wallet_address: '0x2222222222222222222222222222222222222222', is_active: false, days: -3, total_spent: 3, commission: 0.3 },
];

function handleReferral(req, res, path, send, address) {
  if (path === '/referral/claim' && req.method === 'POST') {
    const r = ledger.referral;
    if (r.pending < r.minClaim) return send(req, res, 400, { error: 'Balance below minimum' }), true;
    const points = Math.round(r.pending * 1000);
    ledger.points += points;
    r.claimed += r.pending;
    r.pending = 0;
    return send(req, res, 200, { points }), true;
  }
  if (req.method !== 'GET') return false;
  if (path === '/referral/code') return send(req, res, 200, { code: 'KST123', share_url: 'https://kestrun.ai/r/KST123' }), true;
  if (path === '/referral/stats') return send(req, res, 200, referralStats(address)), true;
  if (path === '/referral/referees') {
    const referees = REFEREES.map(({ days, ...rest }) => ({ ...rest, expires_at: new Date(Date.now() + days * DAY_MS).toISOString() }));
    return send(req, res, 200, { referees }), true;
  }
  if (path === '/referral/commissions') {
    const commissions = [{ id: 'c1', referee_nickname: '', referee_address: REFEREES[0].wallet_address, level: 1, source_desc: 'Chat usage', commission: 1.25, status: 'pending' }];
    return send(req, res, 200, { commissions }), true;
  }
  return false;
}

const MONTH_MS = 30 * DAY_MS;

function handleMemory(req, res, path, url, body, rawSize, send, address) {
  const memory = ledger.memory;
  const key = `${req.method} ${path}`;
  if (key === 'GET /memory/subscribe') {
    const own = ownOf(address, 'subscription');
    return send(req, res, 200, (own !== undefined ? own : memory.subscription) || { status: 'none' }), true;
  }
  if (key === 'POST /memory/subscribe') {
    if (memory.subscription && memory.subscription.status === 'active') return send(req, res, 409, { error: 'already_active' }), true;
    if (ledger.points < 1000) return send(req, res, 402, { error: 'insufficient_points' }), true;
    ledger.points -= 1000;
    memory.subscription = { status: 'active', next_billing_at: new Date(Date.now() + MONTH_MS).toISOString() };
    return send(req, res, 200, memory.subscription), true;
  }
  if (key === 'DELETE /memory/subscribe') {
    if (!memory.subscription) return send(req, res, 404, { error: 'no subscription' }), true;
    memory.subscription.status = 'cancelled';
    return send(req, res, 200, { success: true }), true;
  }
  if (key === 'GET /memory/list') {
    const limit = intParam(url, 'limit', 20);
    return send(req, res, 200, { backups: memory.backups.slice(0, limit) }), true;
  }
  if (key === 'POST /memory/upload') {
    const cid = `bafy${memory.uploads.length + 1}`;
    memory.uploads.push({ cid, bytes: rawSize });
    return send(req, res, 200, { cid }), true;
  }
  if (key === 'POST /memory/backup') {
    const known = memory.uploads.some((upload) => upload.cid === (body && body.ipfs_cid));
    if (!known) return send(req, res, 400, { error: 'unknown ipfs_cid' }), true;
    const record = { id: `b${memory.backups.length + 1}`, created_at: new Date().toISOString(), file_count: body.file_count, total_size: body.total_size, content_hash: body.content_hash, ipfs_cid: body.ipfs_cid };
    memory.backups.unshift(record);
    return send(req, res, 200, record), true;
  }
  return false;
}

// Answers the account's requests; false when the path is none of them.
function handleLedger(req, res, path, url, send, body, rawSize = 0, address = '') {
  if (path.startsWith('/referral/')) return handleReferral(req, res, path, send, address);
  if (path.startsWith('/memory/')) return handleMemory(req, res, path, url, body, rawSize, send, address);
  if (req.method !== 'GET') return false;
  if (path === '/points') return send(req, res, 200, { points: ownOf(address, 'points') ?? ledger.points }), true;
  if (path === '/points/transactions') {
    return send(req, res, 200, { transactions: page(url, ledger.transactions), total: ledger.transactions.length }), true;
  }
  if (path === '/points/server-wallet') {
    return send(req, res, 200, { configured: Boolean(ledger.serverWallet), server_wallet: ledger.serverWallet }), true;
  }
  if (path === '/usage/extended-stats') return send(req, res, 200, usageStats(url.searchParams.get('period') || '7d', address)), true;
  if (path === '/usage/extended-history') {
    const all = usageLogs();
    return send(req, res, 200, { logs: page(url, all), total: all.length }), true;
  }
  return false;
}

function sendPricingPage(req, res, headers) {
  res.writeHead(200, { ...headers, 'Content-Type': 'text/html; charset=utf-8' });
  res.end(PRICING_PAGE);
}

module.exports = { handleLedger, setLedger, resetLedger, sendPricingPage, ledger: () => ledger };
