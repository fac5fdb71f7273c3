// End to end through the loopback transport: the real panel serves the embedded page to
// Chromium; the page calls a command, receives an event, and a call without the key is
// refused. Usage: node bridge.e2e.mjs <kestrun-panel> <scratch root>
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { launchChromium, scratch, startPanel, withTimeout } from "./support.mjs";

const [panel, scratchRoot] = process.argv.slice(2);

test("the page runs on the real panel through the loopback transport", async () => {
  const env = scratch(scratchRoot);
  const server = await startPanel(panel, env.env);
  const browser = await launchChromium(join(env.dir, "chromium"));
  const pageErrors = [];
  try {
    const page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(server.url);

    // The page loads with the host's interface and answers a command round trip.
    await page.getByTestId("wallet-setup").waitFor({ timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__KESTRUN_HOST__.invoke("test_invoke")), "Invoke is working!");
    assert.equal(await page.evaluate(() => window.__KESTRUN_HOST__.invoke("plugin:app|version")), "1.0.19");
    // The key left the address bar once read.
    assert.ok(!page.url().includes("key="), page.url());

    // A native event reaches the page's listener and its event list.
    const payload = await page.evaluate(async () => {
      const seen = new Promise((resolve) => {
        window.__KESTRUN_HOST__.listen("setup-progress", (e) => resolve(e.payload));
      });
      // The stream attaches asynchronously: emit until the listener has it.
      for (let i = 0; i < 50; i++) {
        await window.__KESTRUN_HOST__.invoke("plugin:event|emit", { event: "setup-progress", payload: { step: "e2e", progress: 42 } });
        const got = await Promise.race([seen, new Promise((r) => setTimeout(() => r(null), 100))]);
        if (got) return got;
      }
      return null;
    });
    assert.deepEqual(payload, { step: "e2e", progress: 42 });

    // Errors come back as the plain text; host functions are checked.
    const refused = await page.evaluate(() =>
      window.__KESTRUN_HOST__.invoke("plugin:window|minimize").then(
        () => "resolved",
        (e) => e,
      ),
    );
    assert.equal(refused, "Command plugin:window|minimize not allowed by ACL");

    // A call without the key is refused and runs nothing, from the page and from outside.
    const status = await page.evaluate(async () => {
      const r = await fetch("/__bridge/invoke", { method: "POST", body: JSON.stringify({ cmd: "test_invoke", args: {} }) });
      return r.status;
    });
    assert.equal(status, 403);
    const outside = await fetch(`${server.base}/__bridge/invoke`, {
      method: "POST",
      headers: { "X-Kestrun-Key": "0".repeat(64) },
      body: JSON.stringify({ cmd: "test_invoke", args: {} }),
    });
    assert.equal(outside.status, 403);

    // The page closes the window: the panel ends with code 0.
    await page.evaluate(() => window.__KESTRUN_HOST__.invoke("plugin:window|destroy"));
    const end = await withTimeout(server.exited, 10000, "panel exit");
    assert.deepEqual(end, { code: 0, signal: null });
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
    server.kill();
    env.cleanup();
  }
});
