// End to end through the loopback transport against the fake service: the account's pages
// follow the account signed in. A sign-in that ends 15 s after the page's start (Playwright's
// clock moved on, no real wait) loads the usage and the headers' points; Close Wallet and a
// second account show the second account's values on every tab and header, and every
// account request after its sign-in carries its token. The allowance card says why it has no
// allowance (a spender the panel does not accept, asked again by itself; a spender read that
// failed, tried again by itself); a backup whose registration failed is registered at the next try without a second
// upload, and a Backup Now that cannot reach the service promises no retry.
// Usage: node account_switch.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir>
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { test } from "node:test";
import {
  SPENDER, UNITS, closeWallet, createAccount, fakeChainSettings, importAccount, seedMemoryFiles, serviceRecord, startAccountRun, tokenAddress,
} from "./accountSupport.mjs";

const [panel, scratchRoot, fakeDir] = process.argv.slice(2);
const { keyFromPrivate } = createRequire(import.meta.url)(resolve(fakeDir, "ethsig.js"));
const PASSWORD = "e2e password 3";
const FIRST_KEY = `0x${"5c".repeat(32)}`;
const SECOND_KEY = `0x${"3a".repeat(32)}`;
const FIRST = keyFromPrivate(FIRST_KEY).address.toLowerCase();
const SECOND = keyFromPrivate(SECOND_KEY).address.toLowerCase();
const NEXT_MONTH = new Date(Date.now() + 30 * 86_400_000).toISOString();
// What each account sees at the fake service.
const VIEWS = {
  [FIRST]: { points: 4321, usageRequests: 321, referralCode: "AAA111", subscription: { status: "active", next_billing_at: NEXT_MONTH } },
  [SECOND]: { points: 777, usageRequests: 654, referralCode: "BBB222", subscription: null },
};
const ACCOUNT_PATHS = /^(\/api\/v1)?\/(points|usage|referral|memory|devices|employees)\b/;

// Every tab and header of the settings view, and the main page's header, show `view`.
async function expectAccount(page, view, subscribed) {
  const points = view.points.toLocaleString("en-US");
  await page.getByTestId("points-header-balance").getByText(points, { exact: true }).waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByTestId("settings-points").getByText(`${points} points`).waitFor({ timeout: 20000 });
  await page.getByRole("tab", { name: "Points", exact: true }).click();
  await page.getByTestId("points-balance").getByText(`${points} pts`).waitFor({ timeout: 20000 });
  await page.getByRole("tab", { name: "Usage", exact: true }).click();
  await page.getByTestId("usage-stats").getByText(String(view.usageRequests), { exact: true }).waitFor({ timeout: 20000 });
  await page.getByRole("tab", { name: "Referral", exact: true }).click();
  await page.getByTestId("referral-code").getByText(view.referralCode).waitFor({ timeout: 20000 });
  await page.getByRole("tab", { name: "Configuration", exact: true }).click();
  const toggle = page.getByTestId("cloud-backup").getByRole("switch", { name: "Enable Cloud Backup" });
  await page.waitForFunction(
    ([want]) => document.querySelector('[data-testid="cloud-backup"] [role="switch"]')?.getAttribute("aria-checked") === want,
    [String(subscribed)],
    { timeout: 20000 },
  );
  assert.equal(await toggle.getAttribute("aria-checked"), String(subscribed));
}

test("a late sign-in loads every account page; a second account sees only its own", async () => {
  const run = await startAccountRun({
    panel,
    scratchRoot,
    fakeDir,
    limitMs: 220000,
    before: ({ control }) => control("/_fake/ledger", { accounts: VIEWS }),
    beforeGoto: (page) => page.clock.install(),
  });
  const { page, guard } = run;
  try {
    guard.mark("15 s on the set-up page");
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await page.clock.fastForward(15_000);

    guard.mark("the first account");
    await importAccount(page, FIRST_KEY, PASSWORD);
    await expectAccount(page, VIEWS[FIRST], true);

    guard.mark("the second account");
    await closeWallet(page);
    // From here on nothing of the first account may show, not even for a moment.
    await page.evaluate((marks) => {
      window.__firstSeen = [];
      const look = () => {
        const text = document.body.textContent ?? "";
        for (const mark of marks) if (text.includes(mark)) window.__firstSeen.push(mark);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, ["4,321", "AAA111"]);
    await importAccount(page, SECOND_KEY, PASSWORD);
    const signedIn = serviceRecord(run.service).findLast((r) => r.kind === "reply" && r.path.endsWith("/auth/login") && r.status === 200);
    await expectAccount(page, VIEWS[SECOND], false);
    assert.deepEqual(await page.evaluate(() => window.__firstSeen), []);

    // Every account request since the second sign-in carried the second account's token.
    const since = serviceRecord(run.service).filter((r) => r.seq > signedIn.seq && r.kind === "http" && ACCOUNT_PATHS.test(r.path) && r.method !== "OPTIONS");
    for (const path of ["/points", "/usage/extended-stats", "/referral/stats", "/memory/subscribe"]) {
      assert.ok(since.some((r) => r.path.replace(/\?.*$/, "").endsWith(path)), `no ${path} request for the second account`);
    }
    for (const request of since) {
      const bearer = /^Bearer (.+)$/.exec(request.headers.authorization ?? "");
      assert.ok(bearer, `${request.method} ${request.path} without a token`);
      assert.equal(tokenAddress(bearer[1]), SECOND, `${request.method} ${request.path} with another account's token`);
    }
    guard.done();
  } finally {
    await run.close();
  }
});

test("the allowance card says why it has none and recovers by itself; a backup is registered, not sent twice", async () => {
  const OTHER_SPENDER = `0x${"9".repeat(40)}`;
  const run = await startAccountRun({
    panel,
    scratchRoot,
    fakeDir,
    limitMs: 220000,
    before: seedMemoryFiles,
    settings: async (fake) => {
      const chain = await fakeChainSettings(fake);
      await fake.control("/_fake/ledger", { serverWallet: OTHER_SPENDER });
      return chain;
    },
    beforeGoto: (page) => page.clock.install(),
  });
  const { page, guard, control } = run;
  const switches = (values) => control("/_fake/switches", values);
  try {
    const address = await createAccount(page, PASSWORD);
    await control("/_fake/chain", { coin: { [address]: UNITS.toString() }, tokens: { [address]: (25_000n * UNITS).toString() } });

    guard.mark("a spender the panel does not accept");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("tab", { name: "Points", exact: true }).click();
    await page.getByTestId("points-display").getByRole("button", { name: "refresh", exact: true }).click();
    await page.getByTestId("points-balance").getByText("25,000").waitFor({ timeout: 20000 });
    const card = page.getByTestId("allowance-card");
    await card.getByTestId("allowance-no-spender").getByText("The service names no spender this panel accepts", { exact: false }).waitFor({ timeout: 20000 });
    await card.getByRole("button", { name: "Set Allowance" }).click();
    const dialog = page.getByTestId("approve-modal");
    await dialog.getByPlaceholder("Enter your wallet password").fill(PASSWORD);
    await dialog.getByRole("button", { name: "Confirm Authorization" }).click();
    await dialog.getByText("服务端钱包未配置").waitFor({ timeout: 30000 });
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    assert.deepEqual((await control("/_fake/chain")).mined, []);

    guard.mark("a refused spender asked again by itself, the read failing once");
    await control("/_fake/ledger", { serverWallet: SPENDER.toLowerCase() });
    await switches({ onlyPath: "/points/server-wallet", fail: 1 });
    // No click: a refused spender is asked again 30 s later (the page's clock moved on).
    await page.clock.fastForward(30_000);
    await card.getByTestId("allowance-spender-failure").getByText("Could not learn the spender from the service", { exact: false }).waitFor({ timeout: 20000 });
    await switches({ onlyPath: null });
    // No click: the chain hook reads again 30 s later (the page's clock moved on).
    await page.clock.fastForward(30_000);
    await card.getByText("Current allowance: 0 pts").waitFor({ timeout: 20000 });
    await card.getByText("Insufficient allowance, AI services may not work properly").waitFor();

    guard.mark("a backup whose registration failed");
    await page.getByRole("tab", { name: "Configuration", exact: true }).click();
    const backup = page.getByTestId("cloud-backup");
    await backup.getByRole("switch", { name: "Enable Cloud Backup" }).click();
    await page.getByRole("button", { name: "Confirm (1000 pts)" }).click();
    await switches({ onlyPath: "/memory/backup", onlyMethod: "POST", fail: 1 });
    await backup.getByRole("button", { name: "Backup Now" }).click();
    await backup.getByRole("alert").getByText("Failed to save backup record").waitFor({ timeout: 30000 });
    await switches({ onlyPath: null, onlyMethod: null });
    await backup.getByRole("button", { name: "Backup Now" }).click();
    await backup.getByTestId("last-backup").waitFor({ timeout: 30000 });
    const { memory } = await control("/_fake/ledger");
    assert.deepEqual(memory.uploads.map((u) => u.cid), ["bafy1"]);
    assert.deepEqual(memory.backups.map((b) => b.ipfs_cid), ["bafy1"]);

    guard.mark("Backup Now without the service");
    writeFileSync(join(run.env.env.HOME, ".drumvale", "workspace", "memory", "2026-12-15.md"), "Another day.\n");
    run.service.kill();
    await backup.getByRole("button", { name: "Backup Now" }).click();
    const failure = backup.getByRole("alert");
    await failure.getByText("Cannot reach the Kestrun service. Check your internet connection and try again.").waitFor({ timeout: 30000 });
    assert.doesNotMatch(await failure.textContent(), /on its own/);
    guard.done();
  } finally {
    await run.close();
  }
});
