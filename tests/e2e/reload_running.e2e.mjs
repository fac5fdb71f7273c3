// End to end through the loopback transport: a browser-mode page reloaded while its bot
// runs. Each reload enters the main page again; none may start a second gateway, end the
// running one or say "Bot Offline" (before the first status the page says it checks).
// Twenty reloads: the gateway's process stays the same, no stop is logged, no exit told.
// Usage: node reload_running.e2e.mjs <kestrun-panel> <scratch root> <ui dir> <fake gateway dir>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { readLines, stopRecordedGateways } from "./bridgeSupport.mjs";
import { launchChromium, poll, scratch, stageGuard, startPanel } from "./support.mjs";

const [panel, scratchRoot, uiDir, fakeGatewayDir] = process.argv.slice(2);
const en = JSON.parse(readFileSync(join(uiDir, "src/i18n/locales/en.json"), "utf8"));
const RELOADS = 20;

// The process ids of the gateways the panel launched ("gateway run"), oldest first.
const gatewayRuns = (path) =>
  readLines(path)
    .filter((r) => r.kind === "cli" && r.argv.includes("gateway") && r.argv.includes("run"))
    .map((r) => r.pid);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test(`${RELOADS} reloads with the bot running: no second start, no kill, never Bot Offline`, async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const root = join(env.env.XDG_DATA_HOME, "Kestrun");
  const made = spawnSync("sh", [join(fakeGatewayDir, "make-install-root"), root, "--full"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  mkdirSync(join(env.env.HOME, ".drumvale"), { recursive: true });
  const record = join(env.dir, "gateway-record.jsonl");
  Object.assign(env.env, { FAKE_GW_RECORD: record });
  const debugLog = join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "kestrun-gateway-debug.log");
  const logText = () => (existsSync(debugLog) ? readFileSync(debugLog, "utf8") : "");
  const count = (text, part) => text.split(part).length - 1;

  let server;
  const guard = stageGuard(220000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  const browser = await launchChromium(join(env.dir, "chromium"), { locale: "en-US" });
  try {
    const page = await browser.newPage();
    // What every load of the page shows of the gateway, from its first paint on.
    const shown = [];
    await page.exposeFunction("__noteGatewayState", (state, text) => shown.push({ state, text }));
    await page.addInitScript(() => {
      let last = "";
      new MutationObserver(() => {
        const element = document.querySelector("[data-testid=gateway-state]");
        if (!element) return;
        const now = `${element.getAttribute("data-state")}|${element.textContent}`;
        if (now === last) return;
        last = now;
        window.__noteGatewayState(element.getAttribute("data-state"), element.textContent);
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "en" }, version: 0 }));
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", "e2e-session");
    });

    guard.mark("the first start");
    await page.reload();
    const online = page.locator('[data-testid="gateway-state"][data-state="online"]');
    await online.waitFor({ timeout: 45000 });
    const [gateway] = gatewayRuns(record);
    assert.ok(gateway, "the gateway's launch is recorded");
    // The first start's check has looked at the gateway: its lines are all in the log.
    await poll("the first start's check", () => logText().includes(`Gateway process ${gateway} still running after 3s`), 20000);
    const before = logText();
    const startsBefore = count(before, "start_gateway called");
    shown.length = 0;

    for (let reload = 1; reload <= RELOADS; reload++) {
      guard.mark(`reload ${reload}`);
      await page.reload();
      await page.getByTestId("main-page").waitFor({ timeout: 15000 });
      await online.waitFor({ timeout: 15000 });
    }
    // A start decided late, or a kill it caused, would come within moments of the last load.
    guard.mark("after the reloads");
    await page.waitForTimeout(2000);
    await online.waitFor({ timeout: 1000 });

    const after = logText().slice(before.length);
    assert.equal(count(logText(), "start_gateway called"), startsBefore, after);
    assert.equal(count(after, "[StopGateway]"), 0, after);
    assert.deepEqual(gatewayRuns(record), [gateway]);
    assert.ok(alive(gateway), "the gateway still runs");
    const states = [...new Set(shown.map((s) => s.state))];
    assert.deepEqual(states.filter((s) => s !== "online" && s !== "checking"), [], JSON.stringify(shown));
    assert.deepEqual(shown.filter((s) => s.text.includes(en.botStatus.offline)), []);
    assert.ok(states.includes("online"));
    assert.equal(await page.getByTestId("gateway-crash").count(), 0);
    assert.equal(await page.getByTestId("gateway-failure").count(), 0);
  } finally {
    guard.mark("browser close");
    await browser.close();
    guard.done();
    server.kill();
    // The panel started the gateway in a session of its own, which outlives the panel.
    stopRecordedGateways(record);
    env.cleanup();
  }
});
