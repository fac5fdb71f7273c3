// The sign-in road with the Windows build of the panel under Wine, against the fake
// service: a new account is created and reaches the main page, then signs in again by its
// password after its session token is gone.
// Usage: node windows_sign_in.e2e.mjs <wine-run.sh> <kestrun-panel.exe> <scratch root> <fake-service dir>
import assert from "node:assert/strict";
import { test } from "node:test";
import { createAccount, receivedRequests, startAccountRun } from "./accountSupport.mjs";

const [wineRun, panel, scratchRoot, fakeDir] = process.argv.slice(2);
const PASSWORD = "e2e password under wine";

test("an account is created and signs in again with the panel under Wine", async () => {
  // Wine's first start in a prefix takes a while: the address may come late.
  const run = await startAccountRun({ panel, scratchRoot, fakeDir, limitMs: 280000,
                                      launch: { wrap: [wineRun], readyMs: 120000 } });
  const { page, guard, service } = run;
  try {
    guard.mark("create");
    const address = await createAccount(page, PASSWORD);
    assert.match(address, /^0x[0-9a-fA-F]{40}$/);

    guard.mark("sign in by password");
    await page.evaluate(() => localStorage.removeItem("drumvale_auth_token"));
    await page.reload();
    await page.getByTestId("welcome-back").waitFor({ timeout: 30000 });
    await page.getByPlaceholder("Enter your password to sign in").fill(PASSWORD);
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByTestId("main-page").waitFor({ timeout: 60000 });
    assert.equal(receivedRequests(service, "POST", "/auth/login").length, 2);
    guard.done();
  } finally {
    await run.close();
  }
});
