// End to end through the loopback transport against the fake service and the fake gateway:
// after Close Wallet and another account's sign-in, the running gateway's configuration
// holds the second account's service token within seconds and no file of the gateway holds
// the first's; the gateway was restarted for it (another process), and the page shows the
// bot online again with no crash said.
// Usage: node account_gateway.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { closeWallet, importAccount, tokenAddress } from "./accountSupport.mjs";
import { createAccount, readLines, startBridgeWorld, until } from "./bridgeSupport.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const eth = createRequire(import.meta.url)(join(fakesDir, "fake-service", "ethsig.js"));
const PASSWORD = "e2e password 7";
const SECOND_KEY = `0x${"4d".repeat(32)}`;

// Every file under `dir` whose text holds `needle`.
function filesHolding(dir, needle) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const stat = statSync(path, { throwIfNoEntry: false });
    if (stat?.isDirectory()) found.push(...filesHolding(path, needle));
    else if (stat?.isFile() && readFileSync(path, "utf8").includes(needle)) found.push(path);
  }
  return found;
}

const configOf = (home) => JSON.parse(readFileSync(join(home, ".drumvale", "drumvale.json"), "utf8"));
// The account of a token held in the configuration; none while the place holds no token
// (after Close Wallet, before the next sign-in reaches the gateway).
const holderAccount = (token) => (typeof token === "string" ? tokenAddress(token) : undefined);
const gatewayPids = (record) => readLines(record).filter((r) => r.kind === "listen" && r.role === "main").map((r) => r.pid);

test("the bot works as the account signed in, or as none", async () => {
  const world = await startBridgeWorld({ panel, scratchRoot, fakesDir, limitMs: 230000 });
  const { home, browser, server, guard, gatewayRecord } = world;
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    const state = page.getByTestId("gateway-state");

    guard.mark("the first account, its gateway online");
    const first = (await createAccount(page, eth, PASSWORD)).toLowerCase();
    await page.locator('[data-testid="gateway-state"][data-state="online"]').waitFor({ timeout: 90000 });
    const firstToken = configOf(home).models.providers.kestrun.apiKey;
    assert.equal(tokenAddress(firstToken), first);
    const before = gatewayPids(gatewayRecord);

    guard.mark("Close Wallet: no token of the first account left");
    await page.getByRole("button", { name: "Settings" }).click();
    await closeWallet(page);
    await until("the first token gone from the gateway's files", () => filesHolding(join(home, ".drumvale"), firstToken).length === 0, 10000);

    guard.mark("the second account: its token within seconds");
    const signedIn = Date.now();
    await importAccount(page, SECOND_KEY, PASSWORD);
    const second = eth.keyFromPrivate(SECOND_KEY).address.toLowerCase();
    await until("the second account's token in the configuration", () => {
      const config = configOf(home);
      return (
        holderAccount(config.channels.kestrun.jwt) === second &&
        holderAccount(config.models.providers.kestrun.apiKey) === second &&
        holderAccount(config.agents.defaults.memorySearch.remote.apiKey) === second
      );
    }, 10000);
    console.log(`second account's token in the configuration ${Date.now() - signedIn} ms after the sign-in began`);
    assert.deepEqual(filesHolding(join(home, ".drumvale"), firstToken), []);

    guard.mark("the gateway restarted for it and online again");
    await page.locator('[data-testid="gateway-state"][data-state="online"]').waitFor({ timeout: 60000 });
    const after = gatewayPids(gatewayRecord);
    assert.ok(after.length > before.length, "the gateway was not restarted");
    assert.equal(await page.getByTestId("gateway-crash").count(), 0);
    assert.equal(await state.getAttribute("data-state"), "online");
    guard.done();
  } finally {
    await world.end();
  }
});
