// End to end through the loopback transport against the fake service failing on command:
// while it answers nothing, no "0 pts", "No transaction records" or "No Usage Data" shows
// anywhere and each section says it failed; once it is back, every section recovers without
// a reload. Then a referral claim whose answer is lost: the page says the result is unknown
// and the service saw exactly one claim.
// Usage: node service_failures.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir> <ui dir>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { inPrivateKeyring } from "./accountSupport.mjs";
import { freePort, launchChromium, scratch, stageGuard, startFakeService, startPanel } from "./support.mjs";

const [panel, scratchRoot, fakeDir, uiDir] = process.argv.slice(2);
const en = JSON.parse(readFileSync(join(uiDir, "src/i18n/locales/en.json"), "utf8"));
const PASSWORD = "e2e password 3";
const EMPTY_TEXTS = [/\b0 pts\b/, /\b0pts\b/, new RegExp(en.transaction.noRecords), new RegExp(en.usage.noUsageData)];

test("the service down and back, and a claim whose answer is lost", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const service = await startFakeService(join(fakeDir, "server.js"), env.dir);
  const guard = stageGuard(230000, () => {
    server?.kill();
    service.kill();
  });
  const control = async (path, body) => {
    const response = await fetch(`${service.url}${path}`, body ? { method: "POST", body: JSON.stringify(body) } : {});
    return response.json();
  };
  const port = await freePort();
  const panelEnv = { ...env.env, KESTRUN_SERVICE_BASE_URL: `${service.url}/`, KESTRUN_POINTS_STORE_API_URL: service.url };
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

    guard.mark("service down");
    await control("/_fake/switches", { drop: 100000 });
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 30000 });
    const header = page.getByTestId("points-header-balance");
    await header.getByText(en.points.balanceUnavailable).waitFor({ timeout: 30000 });
    const noEmptyTexts = async (where) => {
      const text = await page.locator("body").innerText();
      for (const empty of EMPTY_TEXTS) assert.doesNotMatch(text, empty, `${where}: ${empty}`);
    };
    await noEmptyTexts("main page");

    await page.getByRole("button", { name: "Settings" }).click();
    for (const [tab, failure] of [
      ["Points", "points-balance-failure"],
      ["Usage", "usage-failure"],
      ["Referral", "referral-failure"],
    ]) {
      await page.getByRole("tab", { name: tab, exact: true }).click();
      await page.getByTestId(failure).waitFor({ timeout: 30000 });
      await noEmptyTexts(tab);
    }
    await page.getByRole("tab", { name: "Points", exact: true }).click();
    await page.getByTestId("history-failure").waitFor({ timeout: 30000 });
    await noEmptyTexts("transactions");

    guard.mark("service back");
    await control("/_fake/switches", { drop: null });
    await page.getByTestId("points-balance-failure").getByRole("button", { name: en.common.retry }).click();
    await page.getByTestId("points-balance-failure").waitFor({ state: "detached", timeout: 30000 });
    await page.getByTestId("history-failure").getByRole("button", { name: en.common.retry }).click();
    await page.getByTestId("history-failure").waitFor({ state: "detached", timeout: 30000 });
    await page.getByRole("tab", { name: "Usage", exact: true }).click();
    await page.getByTestId("usage-stats").waitFor({ timeout: 30000 });
    await page.getByRole("tab", { name: "Referral", exact: true }).click();
    const referral = page.getByTestId("referral-failure");
    if (await referral.count()) await referral.getByRole("button", { name: en.common.retry }).click();
    await page.getByTestId("referral-page").waitFor({ timeout: 30000 });

    guard.mark("a claim whose answer is lost");
    await control("/_fake/switches", { drop: 1, onlyPath: "/referral/claim" });
    await page.getByRole("button", { name: "Claim to Wallet" }).click();
    await waitUntil(() => alerts.length > 0, 30000, "the claim's message");
    assert.deepEqual(alerts, [en.common.resultUnknown]);
    await new Promise((resolve) => setTimeout(resolve, 8000)); // past the transport's 6-s timer
    const claims = readFileSync(service.record, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line))
      // Each request received has its "http" line (a dropped one a "drop" line besides).
      .filter((r) => r.kind === "http" && r.path.includes("/referral/claim"));
    assert.equal(claims.length, 1, JSON.stringify(claims));

    guard.mark("main page header back");
    await page.getByRole("button", { name: /Back/ }).click();
    await page.getByTestId("points-header-balance").getByText(/^\d[\d,]*$/).waitFor({ timeout: 40000 });
    await noEmptyTexts("main page after");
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
