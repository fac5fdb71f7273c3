// Shared by the account tests: the panel in a private keyring against the fake service,
// Chromium on it, a new account created, and the fake chain behind the points tab.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort, launchChromium, scratch, stageGuard, startFakeService, startPanel } from "./support.mjs";

// The panel in a session bus of its own with a keyring unlocked by a test password; the
// keyring's files stay in the scratch home, so a restart finds the entry again.
export const inPrivateKeyring = [
  "dbus-run-session",
  "--",
  "sh",
  "-c",
  'printf %s e2e-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & exec "$@"',
  "sh",
];

// A scratch home, the fake service, the panel on a fixed loopback port in a private keyring
// pointed at the service, and Chromium with one page open on it. `before` runs once the
// service is up (to seed it); `settings` adds panel settings (`KESTRUN_*`). The page's alerts
// are accepted and collected in `alerts`. `limitMs` bounds the whole run (see stageGuard);
// `launch` replaces the private keyring's wrapper (startPanel's `wrap` and `readyMs`);
// `beforeGoto` gets the page before it opens the panel (to install Playwright's clock, say);
// `close` ends everything.
export async function startAccountRun({ panel, scratchRoot, fakeDir, limitMs, before, settings, launch, beforeGoto }) {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  let browser;
  const service = await startFakeService(join(fakeDir, "server.js"), env.dir);
  const guard = stageGuard(limitMs, () => {
    server?.kill();
    service.kill();
  });
  const control = async (path, body) => {
    const response = await fetch(`${service.url}${path}`, body ? { method: "POST", body: JSON.stringify(body) } : {});
    return response.json();
  };
  const close = async () => {
    await browser?.close();
    server?.kill();
    service.kill();
    env.cleanup();
  };
  try {
    await before?.({ env, service, control });
    const port = await freePort();
    const panelEnv = {
      ...env.env,
      KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
      KESTRUN_POINTS_STORE_API_URL: service.url,
      ...(await settings?.({ service, control })),
    };
    guard.mark("panel start");
    server = await startPanel(panel, panelEnv, {
      wrap: inPrivateKeyring,
      ...launch,
      args: ["--run", `--serve-ui=127.0.0.1:${port}`],
    });
    browser = await launchChromium(join(env.dir, "chromium"));
    const alerts = [];
    const page = await browser.newPage();
    page.on("dialog", (dialog) => {
      alerts.push(dialog.message());
      void dialog.accept();
    });
    await beforeGoto?.(page);
    await page.goto(server.url);
    return { env, service, server, browser, page, guard, control, alerts, close };
  } catch (error) {
    await close();
    throw error;
  }
}

// A known key imported from the set-up page's chooser to the main page.
export async function importAccount(page, privateKey, password) {
  await page.getByRole("button", { name: "Import Existing Account" }).click({ timeout: 15000 });
  await page.getByPlaceholder("Enter your private key").fill(privateKey);
  await page.getByRole("button", { name: "Next Step" }).click();
  await page.getByPlaceholder("Enter password (at least 8 characters)").fill(password);
  await page.getByPlaceholder("Enter password again").fill(password);
  await page.getByRole("button", { name: "Import Account" }).click();
  await page.getByTestId("main-page").waitFor({ timeout: 30000 });
}

// Close Wallet from the configuration tab, back to the chooser.
export async function closeWallet(page) {
  await page.getByRole("tab", { name: "Configuration", exact: true }).click();
  await page.getByRole("button", { name: "Close Wallet" }).click();
  await page.getByTestId("logout-dialog").getByRole("button", { name: "Close Wallet" }).click();
  await page.getByTestId("wallet-choose").waitFor();
}

// The wallet address inside a token of the fake service (its payload is not checked here).
export function tokenAddress(token) {
  const payload = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
  return String(payload.wallet_address).toLowerCase();
}

// A new account from the set-up page to the main page; resolves with the wallet's address.
export async function createAccount(page, password) {
  await page.getByRole("button", { name: "Create New Account" }).click({ timeout: 15000 });
  await page.getByPlaceholder("Enter password (at least 8 characters)").fill(password);
  await page.getByPlaceholder("Enter password again").fill(password);
  await page.getByRole("button", { name: "Create Account" }).click();
  await page.getByRole("button", { name: "I have saved the private key, complete creation" }).click();
  await page.getByTestId("main-page").waitFor({ timeout: 30000 });
  return page.evaluate(() => JSON.parse(localStorage.getItem("drumvale_wallet")).address);
}

export const CHAIN_ID = "19850818";
export const SPENDER = "0x5eeD000000000000000000000000000000000001";
export const UNITS = 10n ** 18n;

// The panel settings of the fake chain behind the fake service: five nodes, its token and
// the spender the allowance is for.
export async function fakeChainSettings({ service, control }) {
  const { token } = await control("/_fake/chain");
  await control("/_fake/ledger", { serverWallet: SPENDER.toLowerCase() });
  return {
    KESTRUN_POINTS_STORE_URL: service.url,
    KESTRUN_CHAIN_RPC_NODES: [1, 2, 3, 4, 5].map((n) => `${service.url}/rpc/${n}`).join(","),
    KESTRUN_POINT_TOKEN_ADDRESS: token,
    KESTRUN_POINTS_SPENDER: SPENDER,
    KESTRUN_CHAIN_ID: CHAIN_ID,
  };
}

// Two memory files in the scratch home's gateway workspace, for "Backup Now" to collect.
export function seedMemoryFiles({ env }) {
  const memory = join(env.env.HOME, ".drumvale", "workspace");
  mkdirSync(join(memory, "memory"), { recursive: true });
  writeFileSync(join(memory, "MEMORY.md"), "# What the agent remembers\n");
  writeFileSync(join(memory, "memory", "2026-12-14.md"), "A day of work.\n");
}

// The fake service's record, one entry a line.
export const serviceRecord = (service) =>
  readFileSync(service.record, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));

// The requests the fake service received (each has its "http" line; a dropped one a "drop"
// line besides) of this method on paths that contain `path`.
export function receivedRequests(service, method, path) {
  return serviceRecord(service).filter((r) => r.kind === "http" && r.method === method && r.path.includes(path));
}

// The fake service's answers to requests on paths that end with `path`, oldest first.
export function serviceReplies(service, path) {
  return serviceRecord(service).filter((r) => r.kind === "reply" && r.path.endsWith(path));
}
