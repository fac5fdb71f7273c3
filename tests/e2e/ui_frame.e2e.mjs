// End to end through the loopback transport: the real panel serves the embedded page to
// Chromium. The page boots on the wallet-setup page; the theme and the language stored
// in local storage apply (the theme by the head script, allowed by its hash, before the
// bundle runs); a native "backend-log" event appears in the debug-log viewer, the log
// downloads as a file and the entries reach the interface log file; in Arabic the viewer's
// rows and details stay left-to-right.
// Usage: node ui_frame.e2e.mjs <kestrun-panel> <scratch root> <ui dir>
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { launchChromium, scratch, stageGuard, startPanel, withTimeout } from "./support.mjs";

const [panel, scratchRoot, uiDir] = process.argv.slice(2);
const table = (code) => JSON.parse(readFileSync(join(uiDir, "src/i18n/locales", `${code}.json`), "utf8"));
const en = table("en");
const ar = table("ar");

test("the interface frame runs on the real panel", async () => {
  const env = scratch(scratchRoot);
  // No display either: the credential store cannot start a session bus of its own.
  delete env.env.DISPLAY;
  let server;
  const guard = stageGuard(200000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  guard.mark("browser launch");
  const browser = await launchChromium(join(env.dir, "chromium"));
  const refused = [];
  try {
    guard.mark("wallet-setup page");
    const page = await browser.newPage();
    page.on("console", (m) => /Content Security Policy|Refused to/.test(m.text()) && refused.push(m.text()));
    const response = await page.goto(server.url);
    assert.match(response.headers()["content-security-policy"] ?? "", /script-src 'self' 'sha256-[^']+'/);
    assert.doesNotMatch(response.headers()["content-security-policy"], /script-src[^;]*unsafe-inline/);

    // Wallet-setup page, step "choose", in the browser's language (English here).
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    assert.equal(await page.locator("h1").textContent(), en.wallet.welcome);
    assert.equal(await page.getByRole("img", { name: "Kestrun" }).getAttribute("src"), "/logo.png");
    await page.waitForFunction((t) => document.title === t, `${en.common.windowTitle} v1.0.19`);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");

    guard.mark("head script with the bundle held back");
    // Choose dark and Arabic; hold the bundle back to see what the head script did alone.
    await page.evaluate(() => {
      localStorage.setItem("kestrun-theme", "dark");
      localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "ar" }, version: 0 }));
    });
    let release, requested;
    const held = new Promise((r) => (release = r));
    const bundleRequested = new Promise((r) => (requested = r));
    const bundle = /\/assets\/index-[^/]+\.js$/;
    await page.route(bundle, async (route) => {
      requested();
      await held;
      await route.continue();
    });
    const reloaded = page.reload();
    await withTimeout(bundleRequested, 20000, "the bundle request");
    await page.waitForFunction(
      () => document.documentElement.dataset.theme === "dark" && document.getElementById("root")?.innerHTML === "",
      null,
      { timeout: 10000 },
    );
    release();
    await reloaded;
    await page.unroute(bundle);
    await page.getByTestId("wallet-choose").waitFor();
    assert.equal(await page.locator("h1").textContent(), ar.wallet.welcome);
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ar");
    await page.waitForFunction((t) => document.title === t, `${ar.common.windowTitle} v1.0.19`);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "rgb(26, 26, 26)");

    guard.mark("main page and debug log");
    // Signed in (a wallet record and a token stored): the main page with the debug log.
    await page.evaluate(() => {
      localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "en" }, version: 0 }));
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", "e2e-token");
    });
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.getByTitle("Debug Logs").click();
    await page.getByRole("dialog").waitFor();
    await page.getByText("Panel starting...").waitFor();

    // A native event: emitted by the panel's own event emitter, delivered over the transport.
    const message = `native line ${Date.now()}`;
    const delivered = page.getByText(message);
    for (let i = 0; i < 50 && !(await delivered.count()); i++) {
      await page.evaluate(
        (m) =>
          window.__KESTRUN_HOST__.invoke("plugin:event|emit", {
            event: "backend-log",
            payload: { level: "fatal", category: "Install", message: m },
          }),
        message,
      );
      await page.waitForTimeout(100);
    }
    await delivered.first().waitFor();
    const row = page.getByTestId("log-row").filter({ hasText: message }).first();
    assert.match(await row.textContent(), /^\d\d:\d\d:\d\d\.\d{3} INFO \[Install\] native line/);

    guard.mark("log download");
    // Download: the file holds the shown lines.
    await page.getByLabel("Category").selectOption("Install");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByTitle("Download logs").click()]);
    assert.equal(download.suggestedFilename(), `panel-logs-${new Date().toISOString().slice(0, 10)}.txt`);
    const text = readFileSync(await download.path(), "utf8");
    // The native start logs under Install too and may come first on a busy machine.
    const line = text.split("\n").find((l) => l.endsWith(message));
    assert.match(line ?? "", new RegExp(`^\\d{4}-\\d\\d-\\d\\dT[\\d:.]+Z \\[INFO\\] \\[Install\\] ${message}$`));

    guard.mark("interface log file");
    // Every entry went to the interface log file through append_debug_log.
    const logFile = join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log");
    await withTimeout(
      (async () => {
        // The native start's lines are written from its own thread and may come later.
        const complete = () => {
          if (!existsSync(logFile)) return false;
          const text = readFileSync(logFile, "utf8");
          return text.includes(message) && text.includes("start_gateway called");
        };
        while (!complete()) await new Promise((r) => setTimeout(r, 100));
      })(),
      20000,
      "the log file lines",
    ).catch((error) => {
      const text = existsSync(logFile) ? readFileSync(logFile, "utf8") : "(no log file)";
      throw new Error(`${error.message}; the log file holds:\n${text}`);
    });
    const file = readFileSync(logFile, "utf8");
    assert.match(file, /Z \[INFO \] \[Boot\] Panel starting\.\.\.\n/);
    assert.match(file, new RegExp(`Z \\[INFO \\] \\[Install\\] ${message}\\n`));
    // Entering main starts the gateway: the native start's own lines reach the interface log.
    assert.match(file, /\[INFO \] \[Gateway\] start_gateway called, os=linux/);
    assert.doesNotMatch(file, /e2e-token/);
    assert.deepEqual(refused, []);

    guard.mark("debug log in Arabic");
    // The page turns right-to-left; log text stays left-to-right, row and details alike.
    await page.evaluate(() => localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "ar" }, version: 0 })));
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    // An uncaught error: an entry with details ({filename, lineno, colno}).
    await page.evaluate(() => setTimeout(() => {
      throw new Error("{1}, C:/kestrun/node");
    }));
    await page.getByTitle("Debug Logs").click();
    const errorRow = page.getByTestId("log-row").filter({ hasText: "{1}, C:/kestrun/node" }).first();
    await errorRow.waitFor();
    const directions = await errorRow.evaluate((row) => {
      const of = (element) => ({ direction: getComputedStyle(element).direction, unicodeBidi: getComputedStyle(element).unicodeBidi });
      return { row: of(row), details: row.querySelector("pre") && of(row.querySelector("pre")) };
    });
    assert.deepEqual(directions, {
      row: { direction: "ltr", unicodeBidi: "isolate" },
      details: { direction: "ltr", unicodeBidi: "isolate" },
    });
    assert.equal(await page.getByRole("dialog").evaluate((d) => getComputedStyle(d).direction), "rtl");

    guard.mark("panel exit");
    await withTimeout(page.evaluate(() => window.__KESTRUN_HOST__.invoke("plugin:window|destroy")), 30000, "the destroy call");
    assert.deepEqual(await withTimeout(server.exited, 30000, "panel exit"), { code: 0, signal: null });
  } finally {
    guard.mark("browser close");
    await browser.close();
    guard.done();
    server.kill();
    env.cleanup();
  }
});
