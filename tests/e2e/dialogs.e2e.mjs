// End to end through the loopback transport against the fake service and its chain: every
// modal dialog a signed-in user can reach behaves as a dialog in Chromium. Opened from its
// control, it takes the focus; Tab and Shift+Tab go round its own controls and never leave
// it; Escape closes it and the focus is back on the control that opened it.
// Usage: node dialogs.e2e.mjs <kestrun-panel> <scratch root> <fake-service dir> <ui dir>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { UNITS, createAccount, fakeChainSettings, startAccountRun } from "./accountSupport.mjs";

const [panel, scratchRoot, fakeDir, uiDir] = process.argv.slice(2);
const en = JSON.parse(readFileSync(join(uiDir, "src/i18n/locales/en.json"), "utf8"));
const PASSWORD = "e2e password 4";

// Where each dialog's control is: the main page, or a tab of the settings page.
const onMain = async (page) => {
  if (await page.getByTestId("main-page").count()) return;
  await page.getByRole("button", { name: en.botStatus.backToMain, exact: true }).click();
  await page.getByTestId("main-page").waitFor();
};
const onTab = (name) => async (page) => {
  if (!(await page.getByTestId("settings-page").count())) await page.getByRole("button", { name: en.nav.settings }).click();
  await page.getByRole("tab", { name, exact: true }).click();
};

// [dialog, where its control is, the control that opens it]
const DIALOGS = [
  ["buy points", onMain, (page) => page.getByRole("button", { name: en.points.buyPoints }).first()],
  ["approve", onTab(en.nav.points), (page) => page.getByTestId("allowance-card").getByRole("button", { name: "Set Allowance" })],
  ["channel login", onTab(en.nav.channels), (page) => page.getByTestId("available-telegram")],
  ["app download", onTab(en.nav.channels), (page) => page.getByTestId("available-kestrun")],
  ["backup confirmation", onTab(en.nav.config), (page) => page.getByTestId("cloud-backup").getByRole("switch", { name: "Enable Cloud Backup" })],
  ["export", onTab(en.nav.config), (page) => page.getByRole("button", { name: "Export" })],
  ["close-wallet confirmation", onTab(en.nav.config), (page) => page.getByRole("button", { name: "Close Wallet" })],
];

// The dialog's own controls that take the focus (as the dialog counts them, and shown), and
// which of them has the focus: its place among them, -1 for none of them (the dialog
// itself), null when the focus is outside the dialog.
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const controls = (dialog) =>
  dialog.evaluate((box, selector) => {
    const all = Array.from(box.querySelectorAll(selector)).filter(
      (e) => e.getAttribute("aria-hidden") !== "true" && e.getClientRects().length > 0,
    );
    return { count: all.length, at: box.contains(document.activeElement) ? all.indexOf(document.activeElement) : null };
  }, FOCUSABLE);
const focusInside = async (dialog) => (await controls(dialog)).at;

async function behavesAsADialog(page, name, opener) {
  await opener.click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor({ timeout: 15000 });
  assert.notEqual(await focusInside(dialog), null, `${name}: the focus moved in`);
  const { count } = await controls(dialog);
  assert.ok(count > 0, `${name}: has controls`);
  for (const key of ["Tab", "Shift+Tab"]) {
    // Twice round: every control is reached and the focus never leaves.
    const reached = new Set();
    for (let i = 0; i < 2 * count; i++) {
      await page.keyboard.press(key);
      const at = await focusInside(dialog);
      assert.notEqual(at, null, `${name}: ${key} ${i + 1} left the dialog`);
      reached.add(at);
    }
    assert.equal(reached.size, count, `${name}: ${key} reached ${[...reached]} of ${count}`);
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 10000 });
  assert.ok(await opener.evaluate((control) => control === document.activeElement), `${name}: the focus is back on its control`);
}

test("every dialog keeps Tab inside, closes on Escape and gives the focus back", async () => {
  const run = await startAccountRun({ panel, scratchRoot, fakeDir, limitMs: 230000, settings: fakeChainSettings });
  const { page, guard, control } = run;
  try {
    guard.mark("create");
    const address = await createAccount(page, PASSWORD);
    // Points on the chain and no allowance: the points tab offers to set one.
    await control("/_fake/chain", { coin: { [address]: UNITS.toString() }, tokens: { [address]: (25_000n * UNITS).toString() } });

    for (const [name, where, opener] of DIALOGS) {
      guard.mark(name);
      await where(page);
      if (name === "approve") {
        await page.getByTestId("points-display").getByRole("button", { name: "refresh", exact: true }).click();
        await page.getByTestId("allowance-card").waitFor({ timeout: 20000 });
      }
      await behavesAsADialog(page, name, opener(page));
    }
    // Escape on the close-wallet confirmation closed nothing else.
    assert.ok(await page.evaluate(() => localStorage.getItem("drumvale_wallet")));
    guard.done();
  } finally {
    await run.close();
  }
});
