'use strict';
// The account's ledger in the fake service: the points balance, the transactions, the server
// wallet, the usage figures and the store's purchase page. Tests set it through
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

const DEFAULT_LEDGER = () => ({ points: 12345, transactions: seedTransactions(45), serverWallet: '' });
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

function usageStats(period) {
  const days = period === '30d' ? 30 : period === 'all' ? 60 : 7;
  const daily = Array.from({ length: days }, (_, i) => {
    const date = new Date(Date.now() - (days - 1 - i) * DAY_MS).toISOString().slice(0, 10);
    return { date, requests: i + 1, tokens: (i + 1) * 1500, points: (i + 1) * 3 };
  });
  const sum = (key) => daily.reduce((total, day) => total + day[key], 0);
  return {
    period,
    total_requests: sum('requests'),
    total_tokens: sum('tokens'),
    total_points: sum('points'),
    daily_stats: daily,
  };
}

function usageHistory() {
  return ledger.transactions
    .filter((entry) => entry.type === 'consume')
    .map((entry) => ({
      id: entry.id,
      model: entry.model,
      skill: entry.skill,
      tokens_used: entry.tokens_used,
      points: Math.abs(entry.amount),
      created_at: entry.created_at,
      source: entry.source,
    }));
}

const PRICING_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>Tarnquill points</title></head>'
  + '<body><h1>Buy points</h1><p id="account"></p><script>document.getElementById("account").textContent = '
  + 'new URLSearchParams(location.search).get("id") || "";</script></body></html>';

// Answers the account's requests; false when the path is none of them.
function handleLedger(req, res, path, url, send) {
  if (req.method !== 'GET') return false;
  if (path === '/points') return send(req, res, 200, { points: ledger.points }), true;
  if (path === '/points/transactions') {
    return send(req, res, 200, { transactions: page(url, ledger.transactions), total: ledger.transactions.length }), true;
  }
  if (path === '/points/server-wallet') return send(req, res, 200, { address: ledger.serverWallet }), true;
  if (path === '/usage/extended-stats') return send(req, res, 200, usageStats(url.searchParams.get('period') || '7d')), true;
  if (path === '/usage/extended-history') {
    const all = usageHistory();
    return send(req, res, 200, { history: page(url, all), total: all.length }), true;
  }
  return false;
}

function sendPricingPage(req, res, headers) {
  res.writeHead(200, { ...headers, 'Content-Type': 'text/html; charset=utf-8' });
  res.end(PRICING_PAGE);
}

module.exports = { handleLedger, setLedger, resetLedger, sendPricingPage, ledger: () => ledger };
