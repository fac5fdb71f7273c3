// A browser-mode page whose panel ends, in Chromium, signed in on the main page in French
// with the fake gateway online:
//   - the panel is killed: within seconds the open page says, in French, that the panel is
//     not running and how to reach it, and the bot's status reads unknown, never online;
//   - a run with the same key on the same address (as the watchdog's crash restart
//     starts): the page goes on by itself, its calls answered, the bot online again;
//   - the panel ends and a new start serves the address with a key of its own: the open page,
//     never reloaded, says to open the address the running panel printed;
//   - that address typed into the same tab (only the part after "#" differs: no load) brings
//     the pages back, never reloaded, the bot online; a tab opened at the address without
//     its key says the key is missing, not that the panel ended;
//   - a stop signal: the page says at once that the panel is stopping, and never shows an
//     offline bot or Retry before it says the panel is not running;
//   - a new start after that stop (which stopped the gateway and recorded it so): the
//     address typed into the tab starts the bot, with no Retry, as a page opened there does.
// Usage: node panel_gone.e2e.mjs <kestrun-panel> <scratch root> <tests/fakes dir>
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { installFakeGateway, stopRecordedGateways } from "./bridgeSupport.mjs";
import { freePort, launchChromium, scratch, signInThroughStorage, stageGuard, startFakeService, startPanel, withTerminalWords, withTimeout } from "./support.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const fr = JSON.parse(readFileSync(join(fakesDir, "../../ui/src/i18n/locales/fr.json"), "utf8"));
// How long the page may take to say its panel is gone (it is said at the stream's end).
const SAID_WITHIN_MS = 5000;

const stateShown = (page) => page.getByTestId("gateway-state").getAttribute("data-state");
const invokeInPage = (page, cmd) =>
  page.evaluate((c) => window.__KESTRUN_HOST__.invoke(c, {}).then((v) => ({ v }), (e) => ({ e: String(e) })), cmd);

// Kills the panel and answers how long the page took to say so.
async function killAndTime(page, server) {
  const killedAt = Date.now();
  server.kill();
  await withTimeout(server.exited, 10000, "the panel's end");
  await page.getByTestId("panel-unreachable").waitFor({ timeout: SAID_WITHIN_MS });
  return Date.now() - killedAt;
}

test("a page says when its panel is gone, goes on with the same key, and names the address after another start", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const service = await startFakeService(join(fakesDir, "fake-service/server.js"), env.dir);
  const gatewayRecord = join(env.dir, "gateway.jsonl");
  installFakeGateway(fakesDir, env.env);
  let server;
  let browser;
  const stopAll = () => {
    server?.kill();
    stopRecordedGateways(gatewayRecord);
    service.kill();
  };
  const guard = stageGuard(200000, stopAll);
  const key = randomBytes(32).toString("hex");
  const panelEnv = {
    ...env.env,
    KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
    KESTRUN_POINTS_STORE_API_URL: service.url,
    FAKE_GW_RECORD: gatewayRecord,
  };
  const launch = { args: ["--run", `--serve-ui=127.0.0.1:${await freePort()}`] };
  try {
    guard.mark("panel start");
    server = await startPanel(panel, { ...panelEnv, KESTRUN_PAGE_KEY: key }, launch);
    assert.equal(server.key, key);
    browser = await launchChromium(join(env.dir, "chromium"));
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await signInThroughStorage(page, service.url, "0x" + "cd".repeat(20));
    await page.evaluate(() => localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "fr" }, version: 0 })));
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });

    guard.mark("the panel ends");
    const saidAfter = await killAndTime(page, server);
    console.log(`the page said its panel was gone ${saidAfter} ms after the kill`);
    const banner = await page.getByTestId("panel-unreachable").textContent();
    assert.ok(banner.includes(fr.common.panelUnreachableTitle) && banner.includes(withTerminalWords(fr.common.panelUnreachableBody)), banner);
    assert.equal(await stateShown(page), "unknown");
    const status = await page.getByTestId("gateway-state").textContent();
    assert.ok(status.includes(fr.botStatus.unknown) && !status.includes(fr.botStatus.online), status);
    assert.match((await invokeInPage(page, "test_invoke")).e, /not running or cannot be reached/);

    guard.mark("a run with the same key");
    server = await startPanel(panel, { ...panelEnv, KESTRUN_PAGE_KEY: key }, launch);
    await page.getByTestId("panel-unreachable").waitFor({ state: "detached", timeout: 10000 });
    assert.deepEqual(await invokeInPage(page, "test_invoke"), { v: "Invoke is working!" });
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    assert.equal(await page.getByTestId("panel-gone").count(), 0);

    guard.mark("a new start with another key");
    await killAndTime(page, server);
    server = await startPanel(panel, panelEnv, launch);
    assert.notEqual(server.key, key);
    const notice = page.getByTestId("panel-gone");
    await notice.waitFor({ timeout: SAID_WITHIN_MS });
    const text = await notice.textContent();
    assert.ok(text.includes(fr.common.panelGoneTitle) && text.includes(withTerminalWords(fr.common.panelGoneBody)), text);
    assert.equal(await page.getByTestId("panel-unreachable").count(), 0);

    guard.mark("the running panel's address typed into the same tab");
    await page.evaluate(() => (window.__notReloaded = true));
    await page.goto(server.url);
    await notice.waitFor({ state: "detached", timeout: SAID_WITHIN_MS });
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__notReloaded), true, "taken without a reload");
    assert.equal(await page.evaluate(() => location.hash), "", "the key is out of the address bar again");
    assert.deepEqual(await invokeInPage(page, "test_invoke"), { v: "Invoke is working!" });
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });

    guard.mark("a tab opened at the address without its key");
    const keyless = await browser.newPage();
    await keyless.goto(`${server.base}/`);
    const keylessNotice = keyless.getByTestId("panel-gone");
    await keylessNotice.waitFor({ timeout: SAID_WITHIN_MS });
    const keylessText = await keylessNotice.textContent();
    assert.ok(keylessText.includes(fr.common.pageKeyMissingTitle) && keylessText.includes(withTerminalWords(fr.common.pageKeyMissingBody)), keylessText);
    assert.ok(!keylessText.includes(fr.common.panelGoneTitle), keylessText);
    await keyless.evaluate(() => (window.__notReloaded = true));
    await keyless.goto(server.url);
    await keyless.getByTestId("main-page").waitFor({ timeout: 15000 });
    assert.equal(await keyless.evaluate(() => window.__notReloaded), true, "a tab without a key takes it without a reload");
    await keyless.close();

    guard.mark("a stop signal");
    // Every state the page shows from now on, and whether Retry ever shows.
    await page.evaluate(() => {
      window.__seen = [];
      const look = () => {
        const state = document.querySelector("[data-testid=gateway-state]")?.getAttribute("data-state") ?? "none";
        const banner = document.querySelector("[data-testid=panel-unreachable]");
        const retry = [...document.querySelectorAll("button")].some((b) => b.closest("[data-testid=offline-panel]"));
        const seen = `${state}${banner ? (banner.getAttribute("data-stopping") === "true" ? "+stopping" : "+unreachable") : ""}${retry ? "+retry" : ""}`;
        if (window.__seen.at(-1)?.seen !== seen) window.__seen.push({ seen, at: performance.now() });
      };
      look();
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    const signalledAt = await page.evaluate(() => performance.now());
    process.kill(server.child.pid, "SIGTERM");
    await page.locator("[data-testid=panel-unreachable][data-stopping=true]").waitFor({ timeout: SAID_WITHIN_MS });
    await withTimeout(server.exited, 20000, "the panel's end");
    await page.locator("[data-testid=panel-unreachable][data-stopping=false]").waitFor({ timeout: SAID_WITHIN_MS });
    const seen = await page.evaluate(() => window.__seen);
    const stopping = seen.find((s) => s.seen.includes("+stopping"));
    console.log(`the page said the panel was stopping ${Math.round(stopping.at - signalledAt)} ms after the signal; it showed ${seen.map((s) => s.seen).join(" → ")}`);
    assert.deepEqual(
      seen.map((s) => s.seen),
      ["online", "unknown+stopping", "unknown+unreachable"],
    );

    guard.mark("a new start after the stop, its address typed into the tab");
    const desired = readFileSync(join(env.env.HOME, ".drumvale/.panel-gateway-desired-state"), "utf8");
    assert.equal(desired, "stopped", "the stop recorded that the gateway should not run");
    server = await startPanel(panel, panelEnv, launch);
    await notice.waitFor({ timeout: SAID_WITHIN_MS });
    await page.goto(server.url);
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__notReloaded), true, "taken without a reload");
    // The fake gateway is up within seconds of a start; nothing here presses Retry.
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    guard.done();
  } finally {
    await browser?.close().catch(() => {});
    stopAll();
  }
  env.cleanup();
});
