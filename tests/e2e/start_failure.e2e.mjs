// End to end through the loopback transport: a gateway that dies at start. The fake gateway
// exits at once (its scenario switch); the main page must show "Bot Offline" with the exit
// reason and Retry within the start's time limit, never "Starting Bot..." for ever, and
// Retry must bring the gateway up once the fault is cleared. Then a gateway killed with
// SIGKILL while it starts, and one killed after it has run (its last line longer than an
// event may carry): the page says why and keeps saying it beside "Restart attempt n of 3"
// until the restarts stop.
// Usage: node start_failure.e2e.mjs <kestrun-panel> <scratch root> <ui dir> <fake gateway dir>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { closeSync, existsSync, fstatSync, ftruncateSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { readLines, stopRecordedGateways } from "./bridgeSupport.mjs";
import { launchChromium, poll, scratch, stageGuard, startPanel, writeScenario } from "./support.mjs";

const [panel, scratchRoot, uiDir, fakeGatewayDir] = process.argv.slice(2);
const en = JSON.parse(readFileSync(join(uiDir, "src/i18n/locales/en.json"), "utf8"));
// The follow-up's checks after the start command answers (2 s + 21 × 1.5 s), the spawn
// check's 3 s and some slack for this machine.
const START_LIMIT_MS = 45000;

test("a gateway that exits at start: the reason and Retry, then Retry succeeds", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const root = join(env.env.XDG_DATA_HOME, "Kestrun");
  const made = spawnSync("sh", [join(fakeGatewayDir, "make-install-root"), root, "--full"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  mkdirSync(join(env.env.HOME, ".drumvale"), { recursive: true });
  const scenario = join(env.dir, "gateway-scenario.json");
  writeFileSync(scenario, JSON.stringify({ CLI_EXIT_GATEWAY_RUN: 1 }));
  const record = join(env.dir, "gateway-record.jsonl");
  Object.assign(env.env, { FAKE_GW_RECORD: record, FAKE_GW_SCENARIO_FILE: scenario });

  let server;
  const guard = stageGuard(220000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  const browser = await launchChromium(join(env.dir, "chromium"), { locale: "en-US" });
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", "e2e-session");
    });
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });

    guard.mark("the failed start's reason");
    const failure = page.getByTestId("gateway-failure");
    await failure.waitFor({ timeout: START_LIMIT_MS });
    assert.equal(await failure.textContent(), en.botStatus.exitedWithCode.replace("{code}", "1"));
    assert.equal(await page.getByTestId("gateway-state").getAttribute("data-state"), "offline");
    assert.ok(await page.getByText(en.botStatus.offline).isVisible());
    const retry = page.getByTestId("offline-panel").getByRole("button", { name: en.botStatus.retry });
    assert.ok(await retry.isEnabled());

    guard.mark("the log entry");
    await page.getByTestId("gateway-failure-log").click();
    const marked = page.locator('[data-testid="log-row"][aria-current="true"]');
    await marked.waitFor({ timeout: 5000 });
    assert.match(await marked.textContent(), /Gateway exited \(code 1\)/);
    await page.keyboard.press("Escape");

    guard.mark("Retry once the fault is cleared");
    writeScenario(scenario, {});
    // An automatic restart may be under way: Retry is offered again once it has failed too.
    await page.getByTestId("offline-panel").getByRole("button", { name: en.botStatus.retry, disabled: false }).waitFor({ timeout: START_LIMIT_MS });
    await page.getByTestId("offline-panel").getByRole("button", { name: en.botStatus.retry }).click();
    await page.locator('[data-testid="gateway-state"][data-state="online"]').waitFor({ timeout: START_LIMIT_MS });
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

// The process ids of the gateways the panel launched ("gateway run"), oldest first.
const gatewayRuns = (path) =>
  readLines(path)
    .filter((r) => r.kind === "cli" && r.argv.includes("gateway") && r.argv.includes("run"))
    .map((r) => r.pid);

// Records what the main page says of the gateway, from its first paint on: each change of
// the state, the restart line, the crash's line, the offline panel's reason and the end of
// the restarts, once.
function watchGatewayLines() {
  window.__seen = [];
  const text = (id) => document.querySelector(`[data-testid=${id}]`)?.textContent ?? null;
  let last = "";
  new MutationObserver(() => {
    const state = document.querySelector("[data-testid=gateway-state]")?.getAttribute("data-state") ?? null;
    const now = { state, attempt: text("restart-attempt"), crash: text("gateway-crash"), failure: text("gateway-failure"), stopped: text("restarts-stopped") };
    const key = JSON.stringify(now);
    if (key !== last) window.__seen.push((last = key, now));
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

test("a gateway killed while it starts and after it has run: the reason stays until the restarts stop", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const root = join(env.env.XDG_DATA_HOME, "Kestrun");
  const made = spawnSync("sh", [join(fakeGatewayDir, "make-install-root"), root, "--full"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  mkdirSync(join(env.env.HOME, ".drumvale"), { recursive: true });
  const scenario = join(env.dir, "gateway-scenario.json");
  // A slow start: the first gateway is still starting when it is killed.
  writeScenario(scenario, { LISTEN_DELAY_MS: 60000 });
  const record = join(env.dir, "gateway-record.jsonl");
  Object.assign(env.env, { FAKE_GW_RECORD: record, FAKE_GW_SCENARIO_FILE: scenario });
  const debugLog = join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "kestrun-gateway-debug.log");
  const SIGKILL = en.botStatus.exitedBySignal.replace("{signal}", "9 (SIGKILL)");
  const EXIT_1 = en.botStatus.exitedWithCode.replace("{code}", "1");
  const STOPPED = en.botStatus.restartsStopped.replace("{attempts}", "3");

  let server;
  const guard = stageGuard(220000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  const browser = await launchChromium(join(env.dir, "chromium"), { locale: "en-US" });
  try {
    const page = await browser.newPage();
    // The auto-restart waits more than a minute between attempts: the page's clock jumps
    // over those waits (it runs on by itself otherwise).
    await page.clock.install();
    await page.addInitScript(watchGatewayLines);
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", "e2e-session");
    });
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });

    // Kills the gateway `pid` with every restart set to die at its start, then waits through
    // the restarts to their end, the page's clock jumping the pause before each; answers
    // what the page showed from the kill on.
    const offline = () => page.waitForFunction(() => window.__seen.at(-1)?.state === "offline", null, { timeout: 45000 });
    const killAndRestart = async (pid) => {
      writeScenario(scenario, { CLI_EXIT_GATEWAY_RUN: 1 });
      await page.evaluate(() => (window.__seen = []));
      process.kill(pid, "SIGKILL");
      await page.getByText(SIGKILL).first().waitFor({ timeout: 20000 });
      await offline();
      // Each jump lets the next attempt come; it has ended when the page is offline again
      // with its number and its own reason, or when the restarts stopped.
      for (let attempt = 0, jumps = 0; ; jumps++) {
        assert.ok(jumps < 5, "the restarts did not end");
        await page.clock.fastForward(61_000);
        const outcome = await page.waitForFunction(
          ({ after, exit1 }) => {
            const now = window.__seen.at(-1);
            if (now.stopped !== null) return "stopped";
            const n = Number(/(\d+) of 3/.exec(now.attempt ?? "")?.[1] ?? 0);
            return n > after && now.state === "offline" && now.failure === exit1 ? String(n) : false;
          },
          { after: attempt, exit1: EXIT_1 },
          { timeout: 45000 },
        );
        const value = await outcome.jsonValue();
        if (value === "stopped") break;
        attempt = Number(value);
      }
      return page.evaluate(() => window.__seen);
    };

    // From the first time the reason shows to the end of the restarts it never goes, and
    // the end is as it always was: the last attempt's reason, that the restarts stopped, Retry.
    const reasonStays = (seen) => {
      const shown = seen.map((s) => JSON.stringify(s)).join("\n");
      const from = seen.findIndex((s) => s.crash === SIGKILL || s.failure === SIGKILL);
      const end = seen.findIndex((s) => s.stopped !== null);
      assert.ok(from >= 0 && end > from, shown);
      const during = seen.slice(from, end);
      for (const s of during) assert.ok(s.crash === SIGKILL || s.failure === SIGKILL, shown);
      // Beside every attempt, the crash's own line (an attempt's failure is its own).
      for (const s of during.filter((s) => s.attempt !== null)) assert.equal(s.crash, SIGKILL, shown);
      assert.equal(during.filter((s) => s.attempt !== null).at(-1)?.attempt, "Restart attempt 3 of 3", shown);
      assert.deepEqual(seen.at(-1), { state: "offline", attempt: null, crash: null, failure: EXIT_1, stopped: STOPPED }, shown);
    };

    guard.mark("killed while it starts");
    await page.locator('[data-testid="gateway-state"][data-state="starting"]').waitFor({ timeout: 15000 });
    const [starting] = await poll("the first gateway's launch", () => gatewayRuns(record).length === 1 && gatewayRuns(record), 20000);
    reasonStays(await killAndRestart(starting));

    guard.mark("killed after it has run");
    writeScenario(scenario, {});
    await page.getByTestId("offline-panel").getByRole("button", { name: en.botStatus.retry }).click();
    await page.locator('[data-testid="gateway-state"][data-state="online"]').waitFor({ timeout: START_LIMIT_MS });
    const running = gatewayRuns(record).at(-1);
    // Running as the page and the panel see it: online, and past the panel's look at it
    // three seconds after its launch.
    await poll(
      "the panel's look at the running gateway",
      () => existsSync(debugLog) && readFileSync(debugLog, "utf8").includes(`Gateway process ${running} still running after 3s`),
      20000,
    );
    // A tick that sees it running ends the last row of attempts, and the pause after them.
    await page.clock.fastForward(61_000);
    await page.locator('[data-testid="gateway-state"][data-state="online"]').waitFor({ timeout: 5000 });
    // Its last line is a progress display of 20 MB (a hole in the file: no disk), longer than
    // an event may carry: the end is told all the same.
    const gatewayLog = join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "drumvale-gateway.log");
    const fd = openSync(gatewayLog, "a");
    writeSync(fd, "[gateway] progress");
    ftruncateSync(fd, fstatSync(fd).size + 20_000_000);
    writeSync(fd, " 100%\n");
    closeSync(fd);
    reasonStays(await killAndRestart(running));
  } finally {
    guard.mark("browser close");
    await browser.close();
    guard.done();
    server.kill();
    stopRecordedGateways(record);
    env.cleanup();
  }
});
