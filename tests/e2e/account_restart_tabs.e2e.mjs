// End to end through the loopback transport against the fake service and the fake gateway:
// the bot restarted for another account while the main page is open in two tabs. Each tab
// reads the whole restart as a start ("starting", with the line that the bot restarts for
// the account signed in) until the new gateway answers, and never as an offline bot with
// Retry. Prints how long the restart read as a start in each tab.
// Usage: node account_restart_tabs.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { test } from "node:test";
import { readLines, startBridgeWorld, until } from "./bridgeSupport.mjs";
import { signInThroughStorage } from "./support.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const FIRST = "0x" + "ab".repeat(20);
const SECOND = "0x" + "ef".repeat(20);

const gatewayPids = (record) => readLines(record).filter((r) => r.kind === "listen" && r.role === "main").map((r) => r.pid);

// From now on, every change of what the tab shows of the bot: its state, the restart line,
// Retry.
const watchStates = (page) =>
  page.evaluate(() => {
    window.__seen = [];
    const look = () => {
      const state = document.querySelector("[data-testid=gateway-state]")?.getAttribute("data-state") ?? "none";
      const restart = document.querySelector("[data-testid=account-restart]") ? "+account-restart" : "";
      const retry = document.querySelector("[data-testid=offline-panel] button") ? "+retry" : "";
      const seen = state + restart + retry;
      if (window.__seen.at(-1)?.seen !== seen) window.__seen.push({ seen, at: performance.now() });
    };
    look();
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
  });

test("a restart for the account reads as a start in every tab until the bot answers", async () => {
  const world = await startBridgeWorld({ panel, scratchRoot, fakesDir, limitMs: 230000 });
  const { browser, server, service, guard, gatewayRecord } = world;
  try {
    guard.mark("the main page in two tabs, the bot online");
    const first = await browser.newPage();
    await first.goto(server.url);
    await first.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await signInThroughStorage(first, service.url, FIRST);
    await first.reload();
    const second = await browser.newPage();
    await second.goto(server.url);
    for (const tab of [first, second]) {
      await tab.getByTestId("main-page").waitFor({ timeout: 30000 });
      await tab.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 90000 });
    }
    const before = gatewayPids(gatewayRecord);

    guard.mark("the bot restarted for another account");
    for (const tab of [first, second]) await watchStates(tab);
    const token = (await (await fetch(`${service.url}/_fake/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ wallet_address: SECOND, exp: Math.floor(Date.now() / 1000) + 3600 }),
    })).json()).token;
    const answer = await first.evaluate(
      ([t, a]) => window.__KESTRUN_HOST__.invoke("switch_gateway_account", { kestrunToken: t, account: a }),
      [token, SECOND],
    );
    assert.equal(answer.restarted, true, JSON.stringify(answer));
    await until("a new gateway", () => gatewayPids(gatewayRecord).some((pid) => !before.includes(pid)), 60000);
    for (const tab of [first, second]) {
      await until("the tab's bot online again", async () => (await tab.evaluate(() => window.__seen.at(-1).seen)) === "online", 60000);
      const seen = await tab.evaluate(() => window.__seen);
      const shown = seen.map((s) => s.seen);
      assert.deepEqual(shown.filter((s) => s !== "online"), ["starting+account-restart"], shown.join(" → "));
      const starting = seen.find((s) => s.seen === "starting+account-restart");
      const back = seen.findLast((s) => s.seen === "online");
      console.log(`a tab read the restart as a start for ${Math.round(back.at - starting.at)} ms: ${shown.join(" → ")}`);
    }
    guard.done();
  } finally {
    await world.end();
  }
});
