// End to end through the loopback transport: a gateway that dies at start. The fake gateway
// exits at once (its scenario switch); the main page must show "Bot Offline" with the exit
// reason and Retry within the start's time limit, never "Starting Bot..." for ever, and
// Retry must bring the gateway up once the fault is cleared.
// Usage: node start_failure.e2e.mjs <kestrun-panel> <scratch root> <ui dir> <fake gateway dir>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { launchChromium, scratch, stageGuard, startPanel, writeScenario } from "./support.mjs";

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
    killGateway(record);
    env.cleanup();
  }
});

// Ends the gateways the fake recorded listening, by their process ids.
function killGateway(path) {
  const lines = existsSync(path) ? readFileSync(path, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
  for (const r of lines) {
    if (r.kind !== "listen") continue;
    try {
      process.kill(r.pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
}
