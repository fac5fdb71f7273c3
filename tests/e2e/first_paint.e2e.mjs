// End to end through the loopback transport: the first frame the page paints is already in
// the stored language, with its writing direction. A script injected before the page's own
// records the body's text and the root element's dir and lang when the root first receives
// content, and again in the animation frame that paints it.
// Usage: node first_paint.e2e.mjs <kestrun-panel> <scratch root> <ui dir>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { launchChromium, scratch, stageGuard, startPanel, withTimeout } from "./support.mjs";

const [panel, scratchRoot, uiDir] = process.argv.slice(2);
const table = (code) => JSON.parse(readFileSync(join(uiDir, "src/i18n/locales", `${code}.json`), "utf8"));
const en = table("en");

// The texts of the first screens: the loading screen and the wallet-setup page's first step.
const firstScreenTexts = (t) =>
  [t.common.loading, t.wallet.welcome, t.wallet.welcomeDesc, t.wallet.createNew, t.wallet.importExisting, t.wallet.accountNote];

// Runs in the page before its scripts: stores the language choice, then watches the root.
function recordFirstFrame({ base, stored }) {
  if (location.origin !== base) return;
  if (stored === null) localStorage.removeItem("drumvale-language");
  else localStorage.setItem("drumvale-language", stored);
  const take = () => ({
    text: document.body?.innerText ?? "",
    dir: document.documentElement.getAttribute("dir"),
    lang: document.documentElement.getAttribute("lang"),
  });
  const observer = new MutationObserver(() => {
    const root = document.getElementById("root");
    if (!root || root.childElementCount === 0) return;
    observer.disconnect();
    window.__firstContent = take();
    requestAnimationFrame(() => (window.__firstFrame = take()));
  });
  observer.observe(document, { childList: true, subtree: true });
}

// [name, stored value of "drumvale-language", browser language, expected table, direction]
const cases = [
  ["a stored language", JSON.stringify({ state: { locale: "ja" }, version: 0 }), "en-US", "ja", "ltr"],
  ["a stored Chinese", JSON.stringify({ state: { locale: "zh-CN" }, version: 0 }), "en-US", "zh-CN", "ltr"],
  ["a stored right-to-left language", JSON.stringify({ state: { locale: "ar" }, version: 0 }), "en-US", "ar", "rtl"],
  ["a stored value that is no JSON: the detected language", "{not json", "ar-EG", "ar", "rtl"],
];

test("the first frame is in the stored language, with its direction", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const guard = stageGuard(200000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  try {
    for (const [name, stored, browserLanguage, code, dir] of cases) {
      guard.mark(`browser launch: ${name}`);
      const browser = await launchChromium(join(env.dir, `chromium-${code}-${dir}-${browserLanguage}`), {
        locale: browserLanguage,
      });
      try {
        guard.mark(name);
        const page = await browser.newPage();
        await page.addInitScript(recordFirstFrame, { base: server.base, stored });
        await page.goto(server.url);
        await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
        await withTimeout(page.waitForFunction(() => window.__firstFrame), 10000, "the first frame");
        const expected = table(code);
        for (const key of ["__firstContent", "__firstFrame"]) {
          const seen = await page.evaluate((k) => window[k], key);
          assert.equal(seen.dir, dir, `${name}: dir at ${key}`);
          assert.equal(seen.lang, code, `${name}: lang at ${key}`);
          assert.ok(
            firstScreenTexts(expected).some((text) => seen.text.includes(text)),
            `${name}: no ${code} text at ${key}: ${JSON.stringify(seen.text)}`,
          );
          for (const english of firstScreenTexts(en))
            assert.ok(!seen.text.includes(english), `${name}: English "${english}" at ${key}`);
        }
        assert.equal(await page.locator("h1").textContent(), expected.wallet.welcome);
      } finally {
        await browser.close();
      }
    }
  } finally {
    guard.done();
    server.kill();
    env.cleanup();
  }
});
