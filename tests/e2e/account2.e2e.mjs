// End to end through the loopback transport against the fake service and its chain nodes: a
// new wallet signs in to a service that words its challenge its own way; its points tab
// says the on-chain balance and the allowance are unavailable while no chain node answers
// (no "0 pts", no approval prompt), shows a zero the chain sends as 0, then
// shows the on-chain balance, an allowance of 10,000 points is
// approved and mined on the fake chain (one node down), the usage tab shows the service's
// figures, a referral claim is paid, and "Backup Now" uploads and registers a backup.
// Usage: node account2.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir>
import assert from "node:assert/strict";
import { test } from "node:test";
import { CHAIN_ID, SPENDER, UNITS, createAccount, fakeChainSettings, seedMemoryFiles, serviceReplies, startAccountRun } from "./accountSupport.mjs";
import { poll } from "./support.mjs";

const [panel, scratchRoot, fakeDir] = process.argv.slice(2);
const PASSWORD = "e2e password 2";
const everyNode = (switches) => Object.fromEntries([1, 2, 3, 4, 5].map((n) => [n, switches]));

test("points on chain, an approval mined, usage, a referral claim and a cloud backup", async () => {
  let token;
  const run = await startAccountRun({
    panel,
    scratchRoot,
    fakeDir,
    limitMs: 220000,
    before: async (fake) => {
      seedMemoryFiles(fake);
      // No chain node answers until the points tab has said so.
      await fake.control("/_fake/chain", { nodes: everyNode({ down: true }) });
      // The challenge as the real service words it, with its issue time.
      await fake.control("/_fake/switches", { serviceWording: true });
    },
    settings: async (fake) => {
      const chain = await fakeChainSettings(fake);
      token = chain.KESTRUN_POINT_TOKEN_ADDRESS;
      return chain;
    },
  });
  const { page, guard, control, alerts } = run;
  try {
    guard.mark("create");
    const address = await createAccount(page, PASSWORD);
    const [challenge] = serviceReplies(run.service, "/auth/nonce");
    assert.match(challenge.body.message, /^api\.kestrun\.example wants you to sign in with your wallet\.\n[^]*\nIssued At: \S+Z$/);
    assert.deepEqual(serviceReplies(run.service, "/auth/login").map((r) => r.status), [200]);

    guard.mark("points tab, chain unreachable");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("tab", { name: "Points", exact: true }).click();
    const balance = page.getByTestId("points-balance");
    const card = page.getByTestId("allowance-card");
    await page.getByTestId("chain-balance-failure").getByText("Could not load: On-chain balance unavailable").waitFor({ timeout: 20000 });
    await card.getByTestId("allowance-unavailable").getByText("Allowance unavailable").waitFor({ timeout: 20000 });
    await balance.getByText("12,345").waitFor({ timeout: 20000 });
    assert.equal(await page.getByTestId("points-source").textContent(), "Service balance");
    for (const shown of [await balance.textContent(), await card.textContent()]) assert.doesNotMatch(shown, /\b0\s*pts/);
    assert.equal(await card.getByText("Insufficient allowance", { exact: false }).count(), 0);

    guard.mark("points tab, a zero received");
    await control("/_fake/chain", { nodes: everyNode({ down: false }) });
    await page.getByTestId("points-display").getByRole("button", { name: "refresh", exact: true }).click();
    await card.getByText("Current allowance: 0 pts").waitFor({ timeout: 20000 });
    await page.getByTestId("points-source").getByText("On-chain balance").waitFor({ timeout: 20000 });
    assert.equal(await balance.textContent(), "0 pts");
    assert.equal(await page.getByTestId("chain-balance-failure").count(), 0);

    guard.mark("points tab, points on chain");
    await control("/_fake/chain", {
      coin: { [address]: UNITS.toString() },
      tokens: { [address]: (25_000n * UNITS).toString() },
      nodes: { 1: { down: true } },
    });
    await page.getByTestId("points-display").getByRole("button", { name: "refresh", exact: true }).click();
    await page.getByTestId("points-balance").getByText("25,000").waitFor({ timeout: 20000 });
    await card.getByText("Insufficient allowance, AI services may not work properly").waitFor({ timeout: 20000 });

    guard.mark("approve");
    await card.getByRole("button", { name: "Set Allowance" }).click();
    const dialog = page.getByTestId("approve-modal");
    await dialog.getByText("0x5eeD...000001").waitFor();
    await dialog.getByPlaceholder("Enter your wallet password").fill(PASSWORD);
    await dialog.getByRole("button", { name: "Confirm Authorization" }).click();
    await dialog.getByText("Authorization successful!").waitFor({ timeout: 60000 });
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    await card.getByText("Current allowance: 10,000 pts").waitFor({ timeout: 20000 });
    const chain = await control("/_fake/chain");
    assert.equal(chain.mined.length, 1);
    assert.deepEqual(
      [chain.mined[0].from, chain.mined[0].to, chain.mined[0].chainId],
      [address.toLowerCase(), token.toLowerCase(), CHAIN_ID],
    );
    assert.equal(chain.allowances[address.toLowerCase()][SPENDER.toLowerCase()], (10_000n * UNITS).toString());

    guard.mark("usage");
    await page.getByRole("tab", { name: "Usage", exact: true }).click();
    await page.getByTestId("usage-stats").waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId("model-row").count(), 4);
    await page.getByTestId("usage-call").first().waitFor();

    guard.mark("referral");
    await page.getByRole("tab", { name: "Referral", exact: true }).click();
    await page.getByRole("button", { name: "Claim to Wallet" }).click();
    await poll("the claim's message", () => alerts.length > 0, 10000);
    assert.deepEqual(alerts, ["Claimed 2500 points"]);
    const ledger = await control("/_fake/ledger");
    assert.deepEqual([ledger.referral.pending, ledger.referral.claimed], [0, 3.5]);

    guard.mark("backup");
    await page.getByRole("tab", { name: "Configuration", exact: true }).click();
    const backup = page.getByTestId("cloud-backup");
    await backup.getByRole("switch", { name: "Enable Cloud Backup" }).click();
    await page.getByRole("button", { name: "Confirm (1000 pts)" }).click();
    await backup.getByRole("button", { name: "Backup Now" }).click();
    await backup.getByTestId("last-backup").waitFor({ timeout: 30000 });
    const { memory: stored } = await control("/_fake/ledger");
    assert.equal(stored.uploads.length, 1);
    assert.deepEqual(
      stored.backups.map((b) => [b.ipfs_cid, b.file_count]),
      [["bafy1", 2]],
    );
    guard.done();
  } finally {
    await run.close();
  }
});
