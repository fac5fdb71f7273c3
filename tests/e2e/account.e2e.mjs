// End to end through the loopback transport against the fake service: a new user creates
// a wallet and reaches the main page; the key is exported, the wallet closed and imported
// again; a stored wallet signs in by its password; a restart takes the key back from a
// private keyring. Prints the unlock time at 600,000 iterations in Chromium.
// Usage: node account.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { inPrivateKeyring } from "./accountSupport.mjs";
import { freePort, launchChromium, scratch, stageGuard, startFakeService, startPanel, withTimeout } from "./support.mjs";

const [panel, scratchRoot, fakeDir] = process.argv.slice(2);
const PASSWORD = "e2e password 1";

// Deriving the AES key at 600,000 iterations and opening a sealed key, in the page.
const measureUnlock = () =>
  window.crypto.subtle.importKey("raw", new TextEncoder().encode("password"), "PBKDF2", false, ["deriveKey"]).then(async (material) => {
    const times = [];
    for (let i = 0; i < 3; i++) {
      const started = performance.now();
      const salt = crypto.getRandomValues(new Uint8Array(16));
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const key = await crypto.subtle.deriveKey({ name: "PBKDF2", salt, iterations: 600000, hash: "SHA-256" }, material,
        { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
      const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, new Uint8Array(66));
      await crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, sealed);
      times.push(performance.now() - started);
    }
    return times.sort((a, b) => a - b)[1];
  });

test("a wallet is created, exported, closed, imported, signed in by password and restored", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const service = await startFakeService(join(fakeDir, "server.js"), env.dir);
  const guard = stageGuard(220000, () => {
    server?.kill();
    service.kill();
  });
  const port = await freePort();
  const panelEnv = { ...env.env, KESTRUN_SERVICE_BASE_URL: `${service.url}/`, KESTRUN_POINTS_STORE_API_URL: service.url };
  const launch = { wrap: inPrivateKeyring, args: ["--run", `--serve-ui=127.0.0.1:${port}`] };
  guard.mark("panel start");
  server = await startPanel(panel, panelEnv, launch);
  const browser = await launchChromium(join(env.dir, "chromium"));
  const pageErrors = [];
  try {
    const page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    const settings = await page.evaluate(() => window.__KESTRUN_PAGE_SETTINGS__);
    assert.equal(settings.SERVICE_BASE_URL, `${service.url}/`);
    console.log(`unlock time at 600,000 iterations (Chromium): ${(await page.evaluate(measureUnlock)).toFixed(0)} ms`);

    guard.mark("create");
    await page.getByRole("button", { name: "Create New Account" }).click();
    await page.getByPlaceholder("Enter password (at least 8 characters)").fill(PASSWORD);
    await page.getByPlaceholder("Enter password again").fill(PASSWORD);
    await page.getByRole("button", { name: "Create Account" }).click();
    const key = (await page.getByTestId("key-text").textContent()).trim();
    assert.match(key, /^0x[0-9a-f]{64}$/);
    await page.getByRole("button", { name: "I have saved the private key, complete creation" }).click();
    await page.getByTestId("main-page").waitFor({ timeout: 30000 });
    const stored = await page.evaluate(() => ({ ...localStorage }));
    assert.ok(stored.drumvale_auth_token);
    assert.match(stored.drumvale_encrypted_key, /^v2:600000:/);
    assert.ok(!JSON.parse(stored.kestrun_encryption_keys).secretKey);
    const address = JSON.parse(stored.drumvale_wallet).address;
    assert.equal(JSON.parse(stored.drumvale_wallet).tarnquillId.slice(0, 2), "TQ");
    const record = readFileSync(service.record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    const login = record.find((r) => r.kind === "http" && r.path.endsWith("/auth/login"));
    assert.equal(login.body.auth_duration_hours, 720);
    assert.equal(login.headers.origin, `http://127.0.0.1:${port}`);

    guard.mark("export");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByTestId("settings-page").waitFor();
    await page.getByTestId("auth-badge").getByText("Auth expires in 29d23h").waitFor();
    await page.getByRole("button", { name: "Config" }).click();
    await page.getByRole("button", { name: "Export" }).click();
    await page.getByPlaceholder("Password").fill("not the password");
    await page.getByPlaceholder("Password").press("Enter");
    await page.getByRole("alert").getByText("Wrong password").waitFor();
    await page.getByPlaceholder("Password").fill(PASSWORD);
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("button", { name: "Show" }).click();
    assert.equal((await page.getByTestId("key-text").textContent()).trim(), key);
    await page.getByRole("button", { name: "Done" }).click();

    guard.mark("close");
    await page.getByRole("button", { name: "Close Wallet" }).click();
    await page.getByTestId("logout-dialog").getByRole("button", { name: "Close Wallet" }).click();
    await page.getByTestId("wallet-choose").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("drumvale_wallet")), null);

    guard.mark("import");
    await page.getByRole("button", { name: "Import Existing Account" }).click();
    await page.getByPlaceholder("Enter your private key").fill(`  ${key.slice(2)}  `);
    await page.getByRole("button", { name: "Next Step" }).click();
    await page.getByPlaceholder("Enter password (at least 8 characters)").fill(PASSWORD);
    await page.getByPlaceholder("Enter password again").fill(PASSWORD);
    await page.getByRole("button", { name: "Import Account" }).click();
    await page.getByTestId("main-page").waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("drumvale_wallet")).address), address);

    guard.mark("password sign-in");
    await page.evaluate(() => localStorage.removeItem("drumvale_auth_token"));
    await page.reload();
    await page.getByTestId("welcome-back").waitFor({ timeout: 15000 });
    await page.getByPlaceholder("Enter your password to sign in").fill("not the password");
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByRole("alert").getByText("Wrong password").waitFor({ timeout: 15000 });
    await page.getByPlaceholder("Enter your password to sign in").fill(PASSWORD);
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByTestId("main-page").waitFor({ timeout: 30000 });

    guard.mark("restart with the key from the keyring");
    const publicKey = await page.evaluate(() => JSON.parse(localStorage.getItem("kestrun_encryption_keys")).publicKey);
    await page.evaluate(() => localStorage.removeItem("kestrun_encryption_keys"));
    // The gateway's start on the main page fails here (nothing installed): its refusal is
    // the gateway area's, not the account's.
    assert.deepEqual(pageErrors.filter((e) => !e.includes("Drumvale 未安装")), []);
    server.kill();
    await withTimeout(server.exited, 10000, "panel exit");
    pageErrors.length = 0;
    server = await startPanel(panel, panelEnv, launch);
    // Same origin, another key in the fragment: leave the page first so that it loads anew.
    await page.goto("about:blank");
    await page.goto(server.url);
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page
      .waitForFunction(() => localStorage.getItem("kestrun_encryption_keys") !== null, null, { timeout: 15000 })
      .catch((error) => {
        const log = readFileSync(join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log"), "utf8");
        console.error(log.split("\n").filter((l) => /keyring|session|Auth|Boot|restore/i.test(l)).slice(-25).join("\n"));
        throw error;
      });
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("kestrun_encryption_keys")).publicKey), publicKey);
    guard.done();
  } finally {
    await browser.close();
    server?.kill();
    service.kill();
    env.cleanup();
  }
});
