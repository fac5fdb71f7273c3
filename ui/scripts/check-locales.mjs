#!/usr/bin/env node
// Checks the interface's translation tables against the key fixture.
//
//   node ui/scripts/check-locales.mjs [translation folder, default: ui/src/i18n]
//
// For every ui/src/i18n/locales/*.json:
//   - namespaces and keys are exactly those of ui/src/i18n/keys.json, in its
//     order, in every table;
//   - every text is a non-empty string; the list keys are non-empty arrays of
//     non-empty strings; the keys in EMPTY_KEYS hold the empty string;
//   - the placeholders ({n}, {count}, ...) of each text are the same set as in
//     the English text of that key;
//   - a table other than English holds no text equal to the English one,
//     except for the keys allowed below (proper names, codes, brand names);
//   - the badges a skill card can show together read differently;
//   - a right-to-left table writes no word a terminal prints or takes ("--serve-ui",
//     "#key=", "ui-server:", a channel "#general") plainly into its text: such a word comes
//     from a placeholder the interface sets in left to right, or stands between U+2066 and
//     U+2069 (written plainly, the marks at its ends are laid out at its other end);
//   - the interface fetches each table on demand: its loaders (in
//     ui/src/i18n/languages.ts) name exactly the tables of the fixture, in its
//     order, so every table it can show is one checked here.
// Exits 1 with a list of every problem found.

import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const i18nDir = resolve(process.argv[2] ?? join(here, '..', 'src', 'i18n'));
const localesDir = join(i18nDir, 'locales');
const fixture = JSON.parse(readFileSync(join(i18nDir, 'keys.json'), 'utf8'));

// Texts that are empty in every language.
const EMPTY_KEYS = new Set(['botStatus.scanTip']);

// Keys whose text may equal the English one in every language: brand and
// product names, and the debug log viewer, which is English in every language.
const SAME_AS_ENGLISH_EVERYWHERE = [
  'channels.discord',
  'channels.slack',
  'channels.telegram',
  'channels.whatsapp',
  'channels.signal',
  'channels.line',
  'debugLog.*',
];

function matches(pattern, key) {
  return pattern.endsWith('.*') ? key.startsWith(pattern.slice(0, -1)) : pattern === key;
}

// Further keys, per language, whose text may equal the English one: words that
// read the same in that language, codes and unit symbols.
const SAME_AS_ENGLISH_BY_LOCALE = {
  es: [
    'common.error',
    'chat.errorLabel',
    'overview.token',
    'settings.authToken',
    'settings.modeLocal',
    'transaction.local',
    'settings.qmdHardwareCpu',
    'settings.qmdHardwareGpu',
    'channels.web',
    'wallet.days',
    'wallet.hours',
    'apiKeys.categoryAudio',
  ],
  fr: [
    'nav.points',
    'nav.config',
    'overview.port',
    'settings.modeLocal',
    'channels.web',
    'skills.premium',
    'skillCategories.finance',
    'points.title',
    'points.pts',
    'points.type',
    'points.recharge',
    'usage.taskCode',
    'usage.csvDate',
    'chat.perImage',
    'transaction.local',
    'transaction.pointsUnit',
    'walletInfo.points',
    'quickStats.points',
    'wizard.isolation',
    'approve.pointsUnit',
    'device.typeLabel',
    'botStatus.modeNormal',
    'wallet.hours',
    'apiKeys.categoryAudio',
  ],
  pt: [
    'nav.logs',
    'overview.token',
    'settings.modeLocal',
    'settings.authToken',
    'channels.web',
    'skills.premium',
    'points.pts',
    'usage.taskChat',
    'logs.title',
    'transaction.local',
    'device.hostLabel',
    'botStatus.modeNormal',
    'wallet.days',
    'wallet.hours',
  ],
  ko: ['settings.qmdHardwareCpu', 'settings.qmdHardwareGpu'],
};

function allowedSame(locale, key) {
  return [...SAME_AS_ENGLISH_EVERYWHERE, ...(SAME_AS_ENGLISH_BY_LOCALE[locale] ?? [])].some((p) => matches(p, key));
}

const listKeys = new Set(fixture.listKeys);

// Expected [namespace, [paths inside the namespace]], the same for every table.
const layout = Object.entries(fixture.namespaces);

// Flattens one namespace object into [path, value] pairs in document order;
// arrays and non-objects are leaves.
function flatten(value, prefix, out) {
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) flatten(v, prefix ? `${prefix}.${k}` : k, out);
  } else {
    out.push([prefix, value]);
  }
  return out;
}

function placeholders(value) {
  const texts = Array.isArray(value) ? value : [value];
  const names = new Set();
  for (const t of texts) {
    if (typeof t !== 'string') continue;
    for (const m of t.matchAll(/\{(\w+)\}/g)) names.add(m[1]);
  }
  return [...names].sort();
}

function showNames(names) {
  return names.length === 0 ? 'none' : names.map((n) => `{${n}}`).join(' ');
}

function sameText(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function loadTable(file) {
  const raw = readFileSync(join(localesDir, file), 'utf8');
  return JSON.parse(raw);
}

// The badges of one skill card: any of them can stand beside the others.
const CARD_BADGES = [
  'skills.builtIn',
  'skills.premium',
  'skills.enabled',
  'skills.difficultyEasy',
  'skills.difficultyMedium',
  'skills.difficultyAdvanced',
  'skills.longRunning',
  'skills.needsSetup',
];

function checkBadges(flat, report) {
  const seen = new Map();
  for (const key of CARD_BADGES) {
    const text = flat.get(key);
    if (typeof text !== 'string') continue;
    const norm = text.trim().toLowerCase();
    if (seen.has(norm)) report(`"${key}" reads the same as "${seen.get(norm)}" on a skill card: ${JSON.stringify(text)}`);
    else seen.set(norm, key);
  }
}

// A word with a mark at its end that keeps the word's place only in left-to-right text: an
// option, a "#" channel or key mark, a hyphenated line start ending in ":". Not inside an
// isolate (U+2066 before, U+2069 after).
const MARKED_WORD = /(?<![\w\u2066-])(?:--?[A-Za-z][\w-]*|#[A-Za-z][\w-]*=?|[A-Za-z]\w*(?:-\w+)+:)(?![\w\u2069])/g;

function checkMarkedWords(flat, report) {
  for (const [key, value] of flat) {
    for (const text of Array.isArray(value) ? value : [value]) {
      if (typeof text !== 'string') continue;
      for (const [word] of text.matchAll(MARKED_WORD)) {
        report(`"${key}" writes ${JSON.stringify(word)} into right-to-left text: use a placeholder or put it between U+2066 and U+2069`);
      }
    }
  }
}

function checkTable(locale, table, english, problems, rightToLeft) {
  const report = (msg) => problems.push(`${locale}: ${msg}`);
  if (table === null || typeof table !== 'object' || Array.isArray(table)) {
    report('the table is not a JSON object');
    return null;
  }
  const wantNs = layout.map(([ns]) => ns);
  const haveNs = Object.keys(table);
  for (const ns of haveNs) if (!wantNs.includes(ns)) report(`unexpected namespace "${ns}"`);
  for (const ns of wantNs) if (!haveNs.includes(ns)) report(`missing namespace "${ns}"`);
  const commonNs = haveNs.filter((ns) => wantNs.includes(ns));
  if (commonNs.join() !== wantNs.filter((ns) => haveNs.includes(ns)).join()) {
    report('namespaces are not in table order');
  }

  const flat = new Map();
  for (const [ns, keys] of layout) {
    if (!(ns in table)) continue;
    const nsValue = table[ns];
    if (nsValue === null || typeof nsValue !== 'object' || Array.isArray(nsValue)) {
      report(`namespace "${ns}" is not an object`);
      continue;
    }
    const pairs = flatten(nsValue, '', []);
    const have = pairs.map(([p]) => p);
    for (const p of have) if (!keys.includes(p)) report(`unexpected key "${ns}.${p}"`);
    for (const k of keys) if (!have.includes(k)) report(`missing key "${ns}.${k}"`);
    const inBoth = have.filter((p) => keys.includes(p));
    if (inBoth.join() !== keys.filter((k) => have.includes(k)).join()) {
      report(`keys of "${ns}" are not in table order`);
    }
    for (const [p, v] of pairs) flat.set(`${ns}.${p}`, v);
  }

  for (const [key, value] of flat) {
    if (listKeys.has(key)) {
      if (!Array.isArray(value) || value.length === 0) {
        report(`"${key}" must be a non-empty list of texts`);
      } else if (value.some((t) => typeof t !== 'string' || t.trim() === '')) {
        report(`"${key}" holds an empty or non-text item`);
      }
    } else if (EMPTY_KEYS.has(key)) {
      if (value !== '') report(`"${key}" must be the empty text`);
    } else if (typeof value !== 'string') {
      report(`"${key}" is not a text`);
    } else if (value.trim() === '') {
      report(`"${key}" is empty`);
    }
  }

  checkBadges(flat, report);
  if (rightToLeft.has(locale)) checkMarkedWords(flat, report);

  if (english && locale !== 'en') {
    for (const [key, value] of flat) {
      if (!english.has(key)) continue;
      const want = placeholders(english.get(key));
      const got = placeholders(value);
      if (want.join() !== got.join()) {
        report(`"${key}" has placeholders ${showNames(got)} but English has ${showNames(want)}`);
      }
      if (!EMPTY_KEYS.has(key) && sameText(value, english.get(key)) && !allowedSame(locale, key)) {
        report(`"${key}" is the English text unchanged: ${JSON.stringify(value)}`);
      }
    }
  }
  return flat;
}

// The languages the interface writes right to left (`rtl: true` in ui/src/i18n/languages.ts).
function rightToLeftTables() {
  const source = readFileSync(join(i18nDir, 'languages.ts'), 'utf8');
  return new Set([...source.matchAll(/code:\s*["']([\w-]+)["'][^}]*\brtl:\s*true/g)].map((m) => m[1]));
}

// The tables the interface's loaders import, in their order.
function loadedTables() {
  const source = readFileSync(join(i18nDir, 'languages.ts'), 'utf8');
  return [...source.matchAll(/=>\s*import\(\s*["']\.\/locales\/([\w-]+)\.json["']\s*\)/g)].map((m) => m[1]);
}

function main() {
  const problems = [];
  const files = readdirSync(localesDir).filter((f) => f.endsWith('.json')).sort();
  const known = new Set(fixture.tableOrder);
  if (!files.includes('en.json')) problems.push('en: the English table is missing');
  const loaders = loadedTables();
  if (loaders.join() !== fixture.tableOrder.join()) {
    problems.push(`languages.ts loads the tables ${loaders.join(', ') || 'none'}, not ${fixture.tableOrder.join(', ')}`);
  }
  for (const locale of fixture.tableOrder) {
    if (!files.includes(`${locale}.json`)) problems.push(`${locale}: the table file is missing`);
  }

  const rightToLeft = rightToLeftTables();
  if (files.includes('ar.json') && !rightToLeft.has('ar')) problems.push('languages.ts: Arabic is not marked right to left');
  let english = null;
  const order = ['en.json', ...files.filter((f) => f !== 'en.json')].filter((f) => files.includes(f));
  const counts = [];
  for (const file of order) {
    const locale = file.slice(0, -'.json'.length);
    if (!known.has(locale)) {
      problems.push(`${locale}: not one of the tables ${fixture.tableOrder.join(', ')}`);
      continue;
    }
    let table;
    try {
      table = loadTable(file);
    } catch (err) {
      problems.push(`${locale}: cannot read ${file}: ${err.message}`);
      continue;
    }
    const flat = checkTable(locale, table, english, problems, rightToLeft);
    if (locale === 'en') english = flat;
    if (flat) counts.push(`${locale} ${flat.size}`);
  }

  if (problems.length > 0) {
    console.error(`Translation tables: ${problems.length} problem(s)`);
    for (const p of problems) console.error(`  - ${p}`);
    process.exit(1);
  }
  console.log(`Translation tables OK (${counts.join(', ')} texts)`);
}

main();
