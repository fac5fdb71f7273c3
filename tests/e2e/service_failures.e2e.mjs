// End to end through the loopback transport against the fake service failing on command:
// while it answers nothing, no "0 pts", "No transaction records" or "No Usage Data" shows
// anywhere and each section says it failed; once it is back, every section recovers without
// a reload. Then a referral claim, a cloud-backup subscription and a backup's registration
// whose answers are lost: each time the page says the result is unknown, and the service
// saw exactly one request for each click.
// Usage: node service_failures.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir> <ui dir>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { createAccount, receivedRequests, seedMemoryFiles, startAccountRun } from "./accountSupport.mjs";
import { poll } from "./support.mjs";

const [panel, scratchRoot, fakeDir, uiDir] = process.argv.slice(2);
const en = JSON.parse(readFileSync(join(uiDir, "src/i18n/locales/en.json"), "utf8"));
const PASSWORD = "e2e password 3";
const EMPTY_TEXTS = [/\b0 pts\b/, /\b0pts\b/, new RegExp(en.transaction.noRecords), new RegExp(en.usage.noUsageData)];

test("the service down and back, and a claim whose answer is lost", async () => {
  const run = await startAccountRun({ panel, scratchRoot, fakeDir, limitMs: 230000, before: seedMemoryFiles });
  const { page, guard, control, alerts, service } = run;
  try {
    guard.mark("create");
    await createAccount(page, PASSWORD);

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
    // Retry, unless the page's own next attempt recovers the section first (it asks again
    // every 30 s): either way the failure goes.
    const retryUntilGone = async (testId) => {
      const failure = page.getByTestId(testId);
      const gone = failure.waitFor({ state: "detached", timeout: 60000 });
      const retried = failure.getByRole("button", { name: en.common.retry }).click().catch(() => {});
      await Promise.race([retried, gone]);
      await gone;
    };
    await retryUntilGone("points-balance-failure");
    await retryUntilGone("history-failure");
    await page.getByRole("tab", { name: "Usage", exact: true }).click();
    await page.getByTestId("usage-stats").waitFor({ timeout: 30000 });
    await page.getByRole("tab", { name: "Referral", exact: true }).click();
    await retryUntilGone("referral-failure");
    await page.getByTestId("referral-page").waitFor({ timeout: 30000 });

    guard.mark("a claim whose answer is lost");
    await control("/_fake/switches", { drop: 1, onlyPath: "/referral/claim" });
    await page.getByRole("button", { name: "Claim to Wallet" }).click();
    await poll("the claim's message", () => alerts.length > 0, 30000);
    assert.deepEqual(alerts, [en.common.resultUnknown]);

    guard.mark("a subscription whose answer is lost");
    await page.getByRole("tab", { name: en.nav.config, exact: true }).click();
    const backup = page.getByTestId("cloud-backup");
    const unknown = backup.getByRole("alert").getByText(en.common.resultUnknown);
    await control("/_fake/switches", { drop: 1, onlyPath: "/memory/subscribe", onlyMethod: "POST" });
    await backup.getByRole("switch", { name: en.memoryBackup.enableCloudBackup }).click();
    await page.getByRole("button", { name: en.memoryBackup.confirmSubscribeWithPrice }).click();
    await unknown.waitFor({ timeout: 30000 });
    // The user checks and subscribes again, on purpose.
    await page.keyboard.press("Escape");
    await backup.getByRole("switch", { name: en.memoryBackup.enableCloudBackup, checked: false }).click();
    await page.getByRole("button", { name: en.memoryBackup.confirmSubscribeWithPrice }).click();
    await backup.getByRole("switch", { name: en.memoryBackup.enableCloudBackup, checked: true }).waitFor({ timeout: 30000 });

    guard.mark("a backup whose registration's answer is lost");
    await control("/_fake/switches", { drop: 1, onlyPath: "/memory/backup", onlyMethod: "POST" });
    await backup.getByRole("button", { name: en.memoryBackup.backupNow }).click();
    await unknown.waitFor({ timeout: 30000 });

    // Past the transport's 6-s timer, nothing more arrives: one request per click.
    await new Promise((resolve) => setTimeout(resolve, 8000));
    const sent = (path) => receivedRequests(service, "POST", path);
    assert.equal(sent("/referral/claim").length, 1, JSON.stringify(sent("/referral/claim")));
    assert.equal(sent("/memory/subscribe").length, 2, JSON.stringify(sent("/memory/subscribe")));
    assert.equal(sent("/memory/backup").length, 1, JSON.stringify(sent("/memory/backup")));
    await control("/_fake/switches", { onlyPath: null, onlyMethod: null });

    guard.mark("main page header back");
    await page.getByRole("button", { name: en.botStatus.backToMain, exact: true }).click();
    await page.getByTestId("points-header-balance").getByText(/^\d[\d,]*$/).waitFor({ timeout: 40000 });
    await noEmptyTexts("main page after");
    guard.done();
  } finally {
    await run.close();
  }
});
