// End to end through the loopback transport against the fake service and its chain nodes: a
// new wallet's points tab shows the on-chain balance, an allowance of 10,000 points is
// approved and mined on the fake chain (one node down), the usage tab shows the service's
// figures, a referral claim is paid, and "Backup Now" uploads and registers a backup.
// Usage: node account2.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir>
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { inPrivateKeyring } from "./accountSupport.mjs";
import { freePort, launchChromium, scratch, stageGuard, startFakeService, startPanel } from "./support.mjs";

const [panel, scratchRoot, fakeDir] = process.argv.slice(2);
const PASSWORD = "e2e password 2";
const CHAIN_ID = "19850818";
const SPENDER = "0x5eeD000000000000000000000000000000000001";
const UNITS = 10n ** 18n;

test("points on chain, an approval mined, usage, a referral claim and a cloud backup", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const service = await startFakeService(join(fakeDir, "server.js"), env.dir);
  const guard = stageGuard(220000, () => {
    server?.kill();
    service.kill();
  });
  const control = async (path, body) => {
    const response = await fetch(`${service.url}${path}`, body ? { method: "POST", body: JSON.stringify(body) } : {});
    return response.json();
  };
  const { token } = await control("/_fake/chain");
  await control("/_fake/ledger", { serverWallet: SPENDER.toLowerCase() });
  const memory = join(env.env.HOME, ".drumvale", "workspace");
  mkdirSync(join(memory, "memory"), { recursive: true });
  writeFileSync(join(memory, "MEMORY.md"), "# What the agent remembers\n");
  writeFileSync(join(memory, "memory", "2026-12-14.md"), "A day of work.\n");

  const port = await freePort();
  const nodes = [1, 2, 3, 4, 5].map((n) => `${service.url}/rpc/${n}`).join(",");
  const panelEnv = {
    ...env.env,
    KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
    KESTRUN_POINTS_STORE_API_URL: service.url,
    KESTRUN_POINTS_STORE_URL: service.url,
    KESTRUN_CHAIN_RPC_NODES: nodes,
    KESTRUN_POINT_TOKEN_ADDRESS: token,
    KESTRUN_POINTS_SPENDER: SPENDER,
    KESTRUN_CHAIN_ID: CHAIN_ID,
  };
  guard.mark("panel start");
  server = await startPanel(panel, panelEnv, { wrap: inPrivateKeyring, args: ["--run", `--serve-ui=127.0.0.1:${port}`] });
  const browser = await launchChromium(join(env.dir, "chromium"));
  const alerts = [];
  try {
    const page = await browser.newPage();
    page.on("dialog", (dialog) => {
      alerts.push(dialog.message());
      void dialog.accept();
    });
    await page.goto(server.url);

    guard.mark("create");
    await page.getByRole("button", { name: "Create New Account" }).click({ timeout: 15000 });
    await page.getByPlaceholder("Enter password (at least 8 characters)").fill(PASSWORD);
    await page.getByPlaceholder("Enter password again").fill(PASSWORD);
    await page.getByRole("button", { name: "Create Account" }).click();
    await page.getByRole("button", { name: "I have saved the private key, complete creation" }).click();
    await page.getByTestId("main-page").waitFor({ timeout: 30000 });
    const address = await page.evaluate(() => JSON.parse(localStorage.getItem("drumvale_wallet")).address);
    await control("/_fake/chain", {
      coin: { [address]: UNITS.toString() },
      tokens: { [address]: (25_000n * UNITS).toString() },
      nodes: { 1: { down: true } },
    });

    guard.mark("points tab");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("tab", { name: "Points", exact: true }).click();
    await page.getByTestId("points-display").getByRole("button", { name: "refresh", exact: true }).click();
    await page.getByTestId("points-balance").getByText("25,000").waitFor({ timeout: 20000 });
    const card = page.getByTestId("allowance-card");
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
    await waitUntil(() => alerts.length > 0, 10000, "the claim's message");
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
    await browser.close();
    server?.kill();
    service.kill();
    env.cleanup();
  }
});

async function waitUntil(condition, ms, what) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
