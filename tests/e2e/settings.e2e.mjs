// End to end through the loopback transport: the configuration tab of the settings page in
// Japanese, Arabic, Traditional Chinese and Korean on the real panel. Each language's own
// texts draw with real glyphs (distinct characters give distinct pictures, none of them the
// empty box of a missing glyph), Arabic runs right to left, the choice is stored, and the
// tab's native commands answer through the transport. With KESTRUN_SETTINGS_SHOTS set to a
// folder, a screenshot of the tab in each language is saved there.
// Usage: node settings.e2e.mjs <kestrun-panel> <scratch root> <ui dir>
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { launchChromium, scratch, stageGuard, startPanel } from "./support.mjs";

const [panel, scratchRoot, uiDir] = process.argv.slice(2);
const table = (code) => JSON.parse(readFileSync(join(uiDir, "src/i18n/locales", `${code}.json`), "utf8"));
const shots = process.env.KESTRUN_SETTINGS_SHOTS;

// Draws each character alone in the page's font and compares the pictures: answers how many
// distinct pictures the characters gave and whether any is the picture of a character no
// font has (a private-use code point: the empty box).
function glyphCheck(characters) {
  const font = getComputedStyle(document.querySelector("[data-testid=config-tab]")).fontFamily;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 64;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const picture = (ch) => {
    g.clearRect(0, 0, 64, 64);
    g.font = `40px ${font}`;
    g.fillText(ch, 4, 48);
    return Array.from(g.getImageData(0, 0, 64, 64).data).join(",");
  };
  const missing = picture("\u{10FFFD}");
  const pictures = characters.map(picture);
  return { distinct: new Set(pictures).size, boxes: pictures.filter((p) => p === missing).length };
}

// The distinct non-Latin characters of a language's texts on the tab.
function ownCharacters(t) {
  const texts = [t.settings.title, t.settings.language, t.settings.languageDesc, t.settings.autostart, t.settings.docTools, t.settings.qmd];
  return [...new Set([...texts.join("")].filter((ch) => ch.codePointAt(0) > 0x2e7f && !/\s/.test(ch)))].slice(0, 24);
}

test("the configuration tab in Japanese, Arabic, Traditional Chinese and Korean", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const guard = stageGuard(200000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  const browser = await launchChromium(join(env.dir, "chromium"), { viewport: { width: 1280, height: 900 } });
  try {
    const page = await browser.newPage();
    const ja = table("ja");
    guard.mark("signed in, Japanese stored");
    await page.goto(server.url);
    await page.evaluate(() => {
      localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "ja" }, version: 0 }));
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", "e2e-token");
    });
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 45000 });
    await page.getByRole("button", { name: ja.nav.settings }).click();

    guard.mark("configuration tab in Japanese");
    // The tab reads the Japanese table's own label beside its gear.
    const configTab = page.getByRole("tab", { name: ja.nav.config });
    assert.equal((await configTab.textContent()).trim(), ja.nav.config);
    await configTab.click();
    assert.equal(await configTab.getAttribute("aria-selected"), "true");
    await page.getByTestId("config-tab").waitFor();
    // The tab's reads went through the transport: the autostart switch (off in a fresh home),
    // the document tools' rows and the machine's box.
    assert.equal(await page.getByRole("switch", { name: ja.settings.autostart }).getAttribute("aria-checked"), "false");
    await page.getByTestId("doc-tools").getByRole("listitem").first().waitFor({ timeout: 45000 });
    await page.getByTestId("hardware").waitFor({ timeout: 45000 });

    const languages = [
      ["ja", "日本語", "ltr"],
      ["ar", "العربية", "rtl"],
      ["zh-TW", "繁體中文", "ltr"],
      ["ko", "한국어", "ltr"],
    ];
    let shown = ja;
    let shownName = languages[0][1];
    // The language button is named after its visible text: "Language: English".
    const languageButton = (texts, name) => page.getByRole("button", { name: `${texts.settings.language}: ${name}`, exact: true });
    for (const [code, nativeName, dir] of languages) {
      guard.mark(`switch to ${code}`);
      if (code !== "ja") {
        await languageButton(shown, shownName).click();
        await page.getByRole("option", { name: nativeName }).click();
        shown = table(code);
        await page.getByRole("heading", { name: shown.settings.language }).waitFor();
      }
      assert.equal(await page.evaluate(() => document.documentElement.lang), code);
      assert.equal(await page.evaluate(() => document.documentElement.dir), dir);
      assert.equal(await languageButton(shown, nativeName).textContent(), nativeName);
      shownName = nativeName;
      assert.equal(
        await page.evaluate(() => localStorage.getItem("drumvale-language")),
        JSON.stringify({ state: { locale: code }, version: 0 }),
      );
      if (code !== "ar") {
        const characters = ownCharacters(shown);
        assert.ok(characters.length >= 6, `${code}: too few characters to compare: ${characters.join("")}`);
        const seen = await page.evaluate(glyphCheck, characters);
        assert.deepEqual(seen, { distinct: characters.length, boxes: 0 }, `${code}: ${characters.join("")}`);
      } else {
        // Right to left: the back button stands right of the tab list.
        const back = await page.getByRole("button", { name: shown.botStatus.backToMain }).boundingBox();
        const tabs = await page.getByRole("tablist").boundingBox();
        assert.ok(back.x > tabs.x + tabs.width, `back at ${back.x}, tabs end at ${tabs.x + tabs.width}`);
      }
      if (shots) {
        mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: join(shots, `settings_chromium_${code}.png`), fullPage: true });
      }
    }
  } finally {
    guard.mark("browser close");
    await browser.close();
    guard.done();
    server.kill();
    env.cleanup();
  }
});
