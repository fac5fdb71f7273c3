// The notices on reaching the panel in a right-to-left language, laid out by Chromium: the
// words of the panel's terminal they name ("ui-server:", "#key=", "kestrun-panel
// --serve-ui") read left to right on screen, as the terminal prints them, inside the
// right-to-left text. Each notice is brought up on the wallet-setup page (no gateway is
// started) as a user meets it: a tab opened without the key (the key is missing), the
// panel's word that it is stopping (sent on the page's event stream as a stop signal sends
// it: a panel with nothing to stop may end before its word is out), the panel killed (not
// running), a new start with another key (the page lost its panel). A script in each page
// measures the words, one DOM range per character, the moment a notice shows; on each line
// a word's characters must stand left to right.
// Usage: node rtl_notices.e2e.mjs <kestrun-panel> <scratch root> <ui dir>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { TERMINAL_WORDS, freePort, launchChromium, scratch, stageGuard, startPanel, withTerminalWords, withTimeout } from "./support.mjs";

const [panel, scratchRoot, uiDir] = process.argv.slice(2);
const table = (code) => JSON.parse(readFileSync(join(uiDir, "src/i18n/locales", `${code}.json`), "utf8"));
// The languages written right to left: those with `rtl: true` in the language list.
const languages = readFileSync(join(uiDir, "src/i18n/languages.ts"), "utf8");
const rightToLeft = [...languages.matchAll(/code:\s*"([\w-]+)"[^}]*\brtl:\s*true/g)].map((m) => m[1]);
const SAID_WITHIN_MS = 10000;

// Runs in every page of the panel's origin before its scripts: stores the language and
// keeps the page's event streams (window.__streams); then, the first time each notice
// shows, records the page's direction, the notice's text and where each terminal word's
// characters are drawn (window.__notices[text key]).
function measureNotices({ base, locale, words }) {
  if (location.origin !== base) return;
  localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale }, version: 0 }));
  window.__streams = [];
  window.EventSource = class extends window.EventSource {
    constructor(...args) {
      super(...args);
      window.__streams.push(this);
    }
  };
  window.__notices = {};
  const which = (notice) =>
    notice.dataset.testid === "panel-gone"
      ? notice.dataset.keyMissing === "true" ? "pageKeyMissingBody" : "panelGoneBody"
      : notice.dataset.stopping === "true" ? "panelStoppingBody" : "panelUnreachableBody";
  // Each character of `word`'s first occurrence in `root`'s text: its box on screen.
  const layout = (root, word) => {
    const chars = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode())
      for (let i = 0; i < node.data.length; i++) chars.push([node, i]);
    const at = chars.map(([node, i]) => node.data[i]).join("").indexOf(word);
    if (at < 0) return null;
    return [...word].map((ch, k) => {
      const [node, offset] = chars[at + k];
      const range = document.createRange();
      range.setStart(node, offset);
      range.setEnd(node, offset + 1);
      const box = range.getBoundingClientRect();
      return { ch, left: box.left, right: box.right, top: box.top, bottom: box.bottom };
    });
  };
  const look = () => {
    for (const notice of document.querySelectorAll("[data-testid=panel-gone], [data-testid=panel-unreachable]")) {
      const key = which(notice);
      if (window.__notices[key]) continue;
      window.__notices[key] = {
        dir: document.documentElement.getAttribute("dir"),
        text: notice.textContent,
        words: Object.fromEntries(words.map((word) => [word, layout(notice, word)])),
      };
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, attributes: true });
}

// The notice's words must be drawn left to right: on each line, every character starts
// where the one before it ends, or to its right. A word wrapped over two lines is compared
// within each line.
function assertLeftToRight(seen, words, what) {
  const wrong = [];
  for (const word of words) {
    const chars = seen.words[word];
    assert.ok(chars, `${what}: "${word}" is not in the notice: ${seen.text}`);
    const sameLine = chars.slice(1).map((c, i) => [chars[i], c]).filter(([a, b]) => Math.abs(a.top - b.top) < (a.bottom - a.top) / 2);
    assert.ok(sameLine.length > 0, `${what}: "${word}" has no two characters on one line`);
    // The characters as they read on screen, line by line, left to right.
    const drawn = [...chars].sort((a, b) => a.top - b.top || a.left - b.left).map((c) => c.ch).join("");
    console.log(`${what}: "${word}" reads "${drawn}" on screen`);
    for (const [a, b] of sameLine)
      if (b.left < a.right - 0.5) wrong.push(`"${word}" reads "${drawn}": "${a.ch}" ends at ${a.right}, "${b.ch}" starts at ${b.left}`);
  }
  assert.deepEqual(wrong, [], `${what}: drawn right to left`);
}

async function noticeSeen(page, key, what) {
  await withTimeout(page.waitForFunction((k) => window.__notices?.[k], key), SAID_WITHIN_MS, what);
  return page.evaluate((k) => window.__notices[k], key);
}

test("the notices on reaching the panel show the terminal's words left to right in right-to-left languages", async () => {
  assert.ok(rightToLeft.includes("ar"), `right-to-left languages: ${rightToLeft.join(", ")}`);
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const guard = stageGuard(200000, () => server?.kill());
  const launch = { args: ["--run", `--serve-ui=127.0.0.1:${await freePort()}`] };
  try {
    for (const code of rightToLeft) {
      const t = table(code).common;
      // The terminal's words a notice names.
      const wordsOf = (key) => Object.values(TERMINAL_WORDS).filter((word) => withTerminalWords(t[key]).includes(word));
      const check = (seen, key) => {
        const what = `${code} ${key}`;
        assert.equal(seen.dir, "rtl", `${what}: the page's direction`);
        assert.ok(seen.text.includes(withTerminalWords(t[key])), `${what}: ${seen.text}`);
        assert.ok(wordsOf(key).length > 0, `${what} names no word of the terminal: ${t[key]}`);
        assertLeftToRight(seen, wordsOf(key), what);
      };
      guard.mark(`${code}: panel start`);
      server = await startPanel(panel, env.env, launch);
      const browser = await launchChromium(join(env.dir, `chromium-${code}`));
      try {
        await browser.addInitScript(measureNotices, { base: server.base, locale: code, words: Object.values(TERMINAL_WORDS) });

        guard.mark(`${code}: a tab opened without the key`);
        const keyless = await browser.newPage();
        await keyless.goto(`${server.base}/`);
        check(await noticeSeen(keyless, "pageKeyMissingBody", "the notice of a missing key"), "pageKeyMissingBody");
        await keyless.close();

        guard.mark(`${code}: the panel's word that it is stopping`);
        const page = await browser.newPage();
        await page.goto(server.url);
        await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
        await page.waitForFunction(() => window.__streams.some((s) => s.readyState === EventSource.OPEN), null, { timeout: SAID_WITHIN_MS });
        await page.evaluate(() => {
          const open = window.__streams.findLast((s) => s.readyState === EventSource.OPEN);
          open.dispatchEvent(new MessageEvent("panel-stopping", { data: JSON.stringify({ signal: 15 }) }));
        });
        check(await noticeSeen(page, "panelStoppingBody", "the notice of a stopping panel"), "panelStoppingBody");

        guard.mark(`${code}: the panel killed`);
        server.kill();
        await withTimeout(server.exited, 10000, "the panel's end");
        check(await noticeSeen(page, "panelUnreachableBody", "the notice of a panel not running"), "panelUnreachableBody");

        guard.mark(`${code}: a new start with another key`);
        server = await startPanel(panel, env.env, launch);
        check(await noticeSeen(page, "panelGoneBody", "the notice of a lost panel"), "panelGoneBody");
      } finally {
        await browser.close().catch(() => {});
        server.kill();
      }
    }
    guard.done();
  } finally {
    server?.kill();
  }
  env.cleanup();
});
