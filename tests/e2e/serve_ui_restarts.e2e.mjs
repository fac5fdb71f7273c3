// The browser mode across restarts, in Chromium, under the watchdog as a user starts it
// (`kestrun-panel --serve-ui`):
//   - a crash of the panel: the watchdog starts it again on the same address with the same
//     key, and the open page goes on (its calls answered, a reload keeps its storage);
//   - a stop and a new start: the same origin again (the port is kept), so what the page
//     stored is still there; the old page, whose key the new panel refuses, says so in the
//     user's language and how to reach the running panel, never a bare "forbidden".
// The watchdog's pause before a rerun is shortened (KESTRUN_WATCHDOG_RESTART_PAUSE_MS).
// Usage: node serve_ui_restarts.e2e.mjs <kestrun-panel> <scratch root> <ui dir>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { launchChromium, poll, scratch, stageGuard, withTerminalWords, withTimeout } from "./support.mjs";

const [panel, scratchRoot, uiDir] = process.argv.slice(2);
const en = JSON.parse(readFileSync(join(uiDir, "src/i18n/locales/en.json"), "utf8"));

// The watchdog with --serve-ui in a process group of its own; each run's ready line as it
// comes (the panel child prints it on the watchdog's output).
function startWatchdog(env) {
  const child = spawn(panel, ["--serve-ui"], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  const ready = [];
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  createInterface({ input: child.stdout }).on("line", (line) => {
    const m = /^ui-server: (http:\/\/127\.0\.0\.1:\d+)\/#key=([0-9a-f]+)\r?$/.exec(line);
    if (m) ready.push({ url: `${m[1]}/#key=${m[2]}`, base: m[1], key: m[2] });
  });
  const exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
  return {
    pid: child.pid,
    exited,
    stderr: () => err,
    run: (n) => poll(`the address of run ${n}`, () => ready[n - 1], 90000, 50),
    // The watchdog first (it would start the panel again), then the panel, which leads a
    // process group of its own.
    kill: () => {
      const panelPid = childOf(child.pid);
      for (const group of [child.pid, panelPid]) {
        try {
          if (group) process.kill(-group, "SIGKILL");
        } catch {
          // Already gone.
        }
      }
      child.stdout.destroy();
      child.stderr.destroy();
    },
  };
}

// The watchdog's panel child: the process whose parent it is.
function childOf(parent) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === parent) return Number(name);
    } catch {
      // Ended meanwhile.
    }
  }
  return null;
}

const invokeInPage = (page, cmd) =>
  page.evaluate((c) => window.__KESTRUN_HOST__.invoke(c, {}).then((v) => ({ v }), (e) => ({ e: String(e) })), cmd);

test("a crash restart keeps the open page, and a new start keeps its origin", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  env.env.KESTRUN_WATCHDOG_RESTART_PAUSE_MS = "50";
  const watchdogs = [];
  let browser;
  const guard = stageGuard(220000, () => watchdogs.forEach((w) => w.kill()));
  try {
    guard.mark("first start");
    const first = startWatchdog(env.env);
    watchdogs.push(first);
    const run1 = await first.run(1);
    browser = await launchChromium(join(env.dir, "chromium"), { locale: "en-US" });
    const page = await browser.newPage();
    await page.goto(run1.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 30000 });
    await page.evaluate(() => localStorage.setItem("e2e-kept", "stored by the first run"));

    guard.mark("crash");
    const panelPid = await poll("the panel child", () => childOf(first.pid), 10000, 50);
    process.kill(panelPid, "SIGKILL");
    const run2 = await first.run(2);
    assert.equal(run2.url, run1.url, "the rerun serves the same address with the same key");

    guard.mark("the open page after the crash");
    assert.deepEqual(await poll("an answer to the open page", async () => {
      const answer = await invokeInPage(page, "test_invoke");
      return answer.v ? answer : null;
    }, 30000, 200), { v: "Invoke is working!" });
    assert.equal(await page.getByTestId("panel-gone").count(), 0);
    await page.reload();
    await page.getByTestId("wallet-choose").waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => localStorage.getItem("e2e-kept")), "stored by the first run");

    guard.mark("stop");
    await invokeInPage(page, "plugin:window|destroy");
    assert.deepEqual(await withTimeout(first.exited, 30000, "the first watchdog's end"), { code: 0, signal: null });

    guard.mark("second start");
    const second = startWatchdog(env.env);
    watchdogs.push(second);
    const run3 = await second.run(1);
    assert.equal(run3.base, run1.base, "a new start serves the page's origin again");
    assert.notEqual(run3.key, run1.key, "with a key of its own");

    guard.mark("the old page, refused");
    await page.reload();
    const notice = page.getByTestId("panel-gone");
    await notice.waitFor({ timeout: 30000 });
    const text = await notice.textContent();
    assert.ok(text.includes(en.common.panelGoneTitle) && text.includes(withTerminalWords(en.common.panelGoneBody)), text);
    assert.ok(!/forbidden/i.test(await page.evaluate(() => document.body.innerText)));
    assert.equal(await page.getByRole("button", { name: en.botStatus.retry }).count(), 0);

    guard.mark("the new address");
    await page.goto("about:blank");  // a load of its own, not a change of the fragment
    await page.goto(run3.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => localStorage.getItem("e2e-kept")), "stored by the first run");
    await invokeInPage(page, "plugin:window|destroy");
    assert.deepEqual(await withTimeout(second.exited, 30000, "the second watchdog's end"), { code: 0, signal: null });
    guard.done();
  } catch (error) {
    for (const w of watchdogs) console.error(`--- watchdog ${w.pid} stderr:\n${w.stderr()}`);
    throw error;
  } finally {
    await browser?.close().catch(() => {});
    watchdogs.forEach((w) => w.kill());
  }
  env.cleanup();
});
