// End to end through the loopback transport against the fake service and its chain: one
// page open in two tabs of one browser. Close Wallet and another account's sign-in in the
// first tab are followed at once by the second (the setup page, then the second account's
// points, chain balance and allowance, nothing of the first's), which says that another
// tab changed the account; a "Set Allowance" from the second tab is signed by the account
// it shows, and the first account's allowance is left as it was.
// Usage: node account_tabs.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir>
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import { test } from "node:test";
import { SPENDER, UNITS, closeWallet, fakeChainSettings, importAccount, startAccountRun } from "./accountSupport.mjs";

const [panel, scratchRoot, fakeDir] = process.argv.slice(2);
const { keyFromPrivate } = createRequire(import.meta.url)(resolve(fakeDir, "ethsig.js"));
const FIRST_KEY = `0x${"5c".repeat(32)}`;
const SECOND_KEY = `0x${"3a".repeat(32)}`;
const FIRST = keyFromPrivate(FIRST_KEY).address.toLowerCase();
const SECOND = keyFromPrivate(SECOND_KEY).address.toLowerCase();
const [FIRST_PASSWORD, SECOND_PASSWORD] = ["e2e password 5", "e2e password 6"];
const NOTICE = "The account was changed in another tab of this page. This tab now follows it.";
const units = (n) => (BigInt(n) * UNITS).toString();

// The points tab of the settings view, from the main page.
async function pointsTab(page) {
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("tab", { name: "Points", exact: true }).click();
}

test("a second tab follows the account the first changed, and approves as the account it shows", async () => {
  const run = await startAccountRun({
    panel,
    scratchRoot,
    fakeDir,
    limitMs: 220000,
    before: ({ control }) =>
      control("/_fake/ledger", { accounts: { [FIRST]: { points: 4321 }, [SECOND]: { points: 777 } } }),
    settings: async (fake) => {
      const chain = await fakeChainSettings(fake);
      await fake.control("/_fake/chain", {
        coin: { [FIRST]: UNITS.toString(), [SECOND]: UNITS.toString() },
        tokens: { [FIRST]: units(25_000), [SECOND]: units(7_000) },
        allowances: { [FIRST]: { [SPENDER]: units(20_000) } },
      });
      return chain;
    },
  });
  const { page: one, guard, control } = run;
  try {
    guard.mark("the first account in both tabs");
    await importAccount(one, FIRST_KEY, FIRST_PASSWORD);
    const two = await run.browser.newPage();
    await two.goto(run.server.url);
    await two.getByTestId("main-page").waitFor({ timeout: 30000 });
    await pointsTab(two);
    const card = two.getByTestId("allowance-card");
    await card.getByText("Current allowance: 20,000 pts").waitFor({ timeout: 20000 });
    await two.getByTestId("points-balance").getByText("25,000").waitFor({ timeout: 20000 });

    guard.mark("Close Wallet in the first tab");
    await one.getByRole("button", { name: "Settings" }).click();
    await closeWallet(one);
    await two.getByTestId("wallet-choose").waitFor({ timeout: 5000 });
    await two.getByTestId("account-changed-elsewhere").getByText(NOTICE).waitFor({ timeout: 5000 });
    // From here on nothing of the first account may show in the second tab.
    await two.evaluate((marks) => {
      window.__firstSeen = [];
      const look = () => {
        const text = document.body.textContent ?? "";
        for (const mark of marks) if (text.includes(mark)) window.__firstSeen.push(mark);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, ["4,321", "25,000", "20,000"]);

    guard.mark("another account in the first tab");
    await importAccount(one, SECOND_KEY, SECOND_PASSWORD);
    await two.getByTestId("main-page").waitFor({ timeout: 10000 });
    await two.getByTestId("points-header-balance").getByText("777", { exact: true }).waitFor({ timeout: 20000 });
    assert.equal(await one.getByTestId("account-changed-elsewhere").count(), 0);

    guard.mark("the second tab approves as the account it shows");
    await pointsTab(two);
    await card.getByText("Current allowance: 0 pts").waitFor({ timeout: 20000 });
    await two.getByTestId("points-balance").getByText("7,000").waitFor({ timeout: 20000 });
    await card.getByRole("button", { name: "Set Allowance" }).click();
    const dialog = two.getByTestId("approve-modal");
    await dialog.getByPlaceholder("Enter your wallet password").fill(SECOND_PASSWORD);
    await dialog.getByRole("button", { name: "Confirm Authorization" }).click();
    await dialog.getByText("Authorization successful!").waitFor({ timeout: 60000 });
    await card.getByText("Current allowance: 10,000 pts").waitFor({ timeout: 20000 });
    const chain = await control("/_fake/chain");
    assert.deepEqual(chain.mined.map((entry) => entry.from), [SECOND]);
    assert.equal(chain.allowances[SECOND][SPENDER.toLowerCase()], units(10_000));
    assert.equal(chain.allowances[FIRST][SPENDER.toLowerCase()], units(20_000));
    assert.deepEqual(await two.evaluate(() => window.__firstSeen), []);
    guard.done();
  } finally {
    await run.close();
  }
});
