// End to end through the loopback transport, signed in against the fake service: the main
// page shows the gateway offline, the install strip fed by the start from the packaged
// resources, and online once the fake gateway runs; a switch to Safe Mode installs the
// system's QEMU through a fake apt-get with the progress box, fetches the machine's image
// from the fake download server and starts the fake QEMU;
// after a restart of the panel with a QEMU that dies, a switch rolls back visibly; without
// the image and with no digest for it (the shipped default) the switch says so in Japanese,
// downloads nothing and stays in Normal. Where
// the machine has QEMU, a second test switches to Safe Mode with the real one.
// Usage: node main_page.e2e.mjs <kestrun-panel> <scratch root> <tests/fakes dir> <fake_qemu> <download_host>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import {
  freePort,
  launchChromium,
  scratch,
  signInThroughStorage,
  stageGuard,
  startDownloadHost,
  startFakeService,
  startPanel,
  withTimeout,
} from "./support.mjs";

const [panel, scratchRoot, fakesDir, fakeQemu, downloadHost] = process.argv.slice(2);
const ADDRESS = "0x" + "ab".repeat(20);
const sha256 = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const ja = JSON.parse(readFileSync(join(fakesDir, "../../ui/src/i18n/locales/ja.json"), "utf8"));
const sh = (script, ...args) => assert.equal(spawnSync("sh", [join(fakesDir, script), ...args], { stdio: "inherit" }).status, 0);

// A private runtime whose npm is the fake.
function installRuntime(dir, env) {
  const root = join(env.XDG_DATA_HOME, "Kestrun");
  sh("packaged-resources/make-node-runtime", root);
  writeFileSync(join(root, "node/.kestrun-node-version"), "22.22.1");
  copyFileSync(join(fakesDir, "npm-cli.js"), join(root, "node/lib/node_modules/npm/bin/npm-cli.js"));
  writeFileSync(join(dir, "npm-control.json"), JSON.stringify({ ci: { create: ["dotenv", "express", "ws", "commander", "zod"] } }));
}

// The packaged resources with the fake gateway.
const installFixture = (dir) => sh("packaged-resources/make-packaged-resources", join(dir, "resources"));

// The download site of the QEMU sandbox: the runtime archive (a gzip tar holding the fake
// QEMU as the executable) and an image, with their digests.
function qemuSite(dir) {
  const site = join(dir, "site");
  const stage = join(dir, "qemu-stage");
  mkdirSync(join(stage, "bin"), { recursive: true });
  mkdirSync(join(stage, "share"), { recursive: true });
  mkdirSync(site, { recursive: true });
  copyFileSync(fakeQemu, join(stage, "bin/qemu-system-x86_64.exe"));
  writeFileSync(join(stage, "share/bios.bin"), "bios");
  const archive = join(site, "qemu-9.2.0-win-x64.zip");
  assert.equal(spawnSync("tar", ["-czf", archive, "-C", stage, "bin", "share"]).status, 0);
  const image = join(site, "kestrun-vm-1.0.0-x86_64.qcow2");
  writeFileSync(image, Buffer.alloc(4 << 20, 7));
  return { site, runtimeSha: sha256(archive), imageSha: sha256(image) };
}

// Records what the page shows, from its first paint on: the state, the strip's rows and
// the sandbox-runtime box, each change of each once.
function watchPage() {
  window.__seen = [];
  const last = {};
  const note = (text) => {
    const kind = text.split(":")[0];
    if (last[kind] !== text) window.__seen.push((last[kind] = text));
  };
  new MutationObserver(() => {
    const state = document.querySelector("[data-testid=gateway-state]");
    if (state) note(`state:${state.getAttribute("data-state")}`);
    const rows = [...document.querySelectorAll("[data-step]")];
    if (rows.length) note(`strip:${rows.map((r) => `${r.dataset.step}=${r.dataset.stepState}`).join(",")}`);
    const box = document.querySelector("[data-testid=qemu-progress]");
    if (box) note(`qemu:${/(\d+)%/.exec(box.textContent)?.[1]}`);
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

const seen = (page) => page.evaluate(() => window.__seen);
const pressed = (page, name) => page.getByRole("button", { name, exact: true }).getAttribute("aria-pressed");

test("the main page follows the gateway, installs Safe Mode and rolls a failed switch back", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  let server;
  const service = await startFakeService(join(fakesDir, "fake-service", "server.js"), env.dir);
  installRuntime(env.dir, env.env);
  const qemu = qemuSite(env.dir);
  const downloads = await startDownloadHost(downloadHost, qemu.site, env.dir);
  const guard = stageGuard(220000, () => {
    server?.kill();
    service.kill();
    downloads.kill();
  });
  // Safe Mode on Linux installs the system's QEMU through apt-get: a fake that "installs"
  // the fake QEMU where the setting points.
  const aptBin = join(env.dir, "apt-bin");
  mkdirSync(aptBin, { recursive: true });
  symlinkSync(join(fakesDir, "doc-tools", "apt-get"), join(aptBin, "apt-get"));
  const panelEnv = {
    ...env.env,
    PATH: `${aptBin}:/usr/bin:/bin`,
    KESTRUN_QEMU_SYSTEM_PATH: join(aptBin, "qemu-system-x86_64"),
    FAKE_INSTALL_BIN: aptBin,
    FAKE_QEMU_PROGRAM: fakeQemu,
    FAKE_LOG: join(env.dir, "apt-calls.log"),
    KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
    KESTRUN_POINTS_STORE_API_URL: service.url,
    KESTRUN_RESOURCE_DIR: join(env.dir, "resources"),
    KESTRUN_NPM_CHINA_REGISTRY_URL: "http://127.0.0.1:1",
    KESTRUN_QEMU_DOWNLOAD_BASE_URL: downloads.url,
    KESTRUN_QEMU_RUNTIME_SHA256: qemu.runtimeSha,
    KESTRUN_QEMU_IMAGE_SHA256: qemu.imageSha,
    KESTRUN_APP_DOWNLOAD_URL: "http://127.0.0.1:9/app",
    KESTRUN_WEB_CHAT_URL: "http://127.0.0.1:9/web",
    FAKE_NPM_CONTROL: join(env.dir, "npm-control.json"),
    FAKE_NPM_LOG: join(env.dir, "npm-runs.jsonl"),
    FAKE_GW_RECORD: join(env.dir, "gateway.jsonl"),
    // The gateway listens a moment after its launch, so the strip stays to be seen.
    FAKE_GW_LISTEN_DELAY_MS: "2500",
    FAKE_QEMU_ARGS: join(env.dir, "qemu-args"),
    FAKE_QEMU_FORWARD: "1",
  };
  guard.mark("panel start");
  // One origin for both runs of the panel, so the page keeps its storage.
  const launch = { args: ["--run", `--serve-ui=127.0.0.1:${await freePort()}`] };
  server = await startPanel(panel, panelEnv, launch);
  const browser = await launchChromium(join(env.dir, "chromium"));
  let page;
  const pageErrors = [];
  let killedAt = Infinity;
  try {
    page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    const settings = await page.evaluate(() => window.__KESTRUN_PAGE_SETTINGS__);
    assert.equal(settings.WEB_CHAT_URL, "http://127.0.0.1:9/web");
    await signInThroughStorage(page, service.url, ADDRESS);
    await page.addInitScript(watchPage);

    guard.mark("offline after a start without packaged resources");
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.waitForFunction(
      () => window.__seen.includes("state:starting") && document.querySelector("[data-testid=gateway-state]").dataset.state === "offline",
      null,
      { timeout: 60000 },
    );
    assert.equal(await page.locator("[data-step]").count(), 0);

    guard.mark("the strip, then online");
    installFixture(env.dir);
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    const first = await seen(page);
    const at = (text) => first.findIndex((s) => s.startsWith(text));
    assert.ok(at("strip:node=done,drumvale=") >= 0, first.join("\n"));
    assert.ok(at("state:online") > at("strip:"), first.join("\n"));
    await page.waitForFunction(() => document.querySelectorAll("[data-step]").length === 0, null, { timeout: 10000 });
    assert.match(await page.getByTestId("wallet-id").textContent(), /^(TQ[0-9a-f]{8}|0xabab\.\.\.ababab)$/);

    guard.mark("switch to Safe Mode");
    assert.equal(await pressed(page, "Normal"), "true");
    await page.evaluate(() => (window.__seen = []));
    await page.getByRole("button", { name: "Safe Mode", exact: true }).click();
    await page.waitForFunction(() => document.querySelector("[aria-pressed=true]")?.getAttribute("aria-label") === "Safe Mode" && !document.querySelector("button[aria-label='Normal']").disabled, null, { timeout: 90000 });
    const install = await seen(page);
    const percents = install.filter((s) => s.startsWith("qemu:")).map((s) => Number(s.slice(5)));
    assert.ok(percents.length >= 2 && percents[0] < percents.at(-1), install.join("\n"));
    await page.getByTestId("safe-badge").waitFor();
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId("mode-switch-error").count(), 0);
    assert.equal(await page.getByTestId("qemu-progress").count(), 0);
    assert.ok(readFileSync(panelEnv.FAKE_QEMU_ARGS, "utf8").includes("hostfwd=tcp:127.0.0.1:18789-:18789"));
    assert.deepEqual(readFileSync(join(env.dir, "downloads.log"), "utf8").trim().split("\n"), ["/kestrun-vm-1.0.0-x86_64.qcow2"]);
    assert.match(readFileSync(panelEnv.FAKE_LOG, "utf8"), /apt-get.*qemu-system-x86\tqemu-utils/);

    guard.mark("back to Normal");
    await page.getByRole("button", { name: "Normal", exact: true }).click();
    await page.waitForFunction(() => document.querySelector("[aria-pressed=true]")?.getAttribute("aria-label") === "Normal" && !document.querySelector("button[aria-label='Normal']").disabled, null, { timeout: 60000 });
    assert.equal(await page.getByTestId("safe-badge").count(), 0);

    guard.mark("restart with a dying QEMU");
    // While its panel is gone, the old page's calls fail with the transport's word for it
    // (reported as they come, possibly after the next page has loaded).
    killedAt = pageErrors.length;
    server.kill();
    await withTimeout(server.exited, 10000, "panel exit");
    server = await startPanel(panel, { ...panelEnv, FAKE_QEMU_DIE: "always" }, launch);
    await page.goto("about:blank");
    await page.goto(server.url);
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });

    guard.mark("failing switch rolls back");
    await page.getByRole("button", { name: "Safe Mode", exact: true }).click();
    const error = page.getByTestId("mode-switch-error");
    await error.waitFor({ timeout: 60000 });
    assert.match(await error.textContent(), /^Error: Failed to start sandbox VM: Failed to start QEMU: QEMU exited within \d+s: /);
    await page.waitForFunction(() => !document.querySelector("button[aria-label='Normal']").disabled, null, { timeout: 60000 });
    assert.equal(await pressed(page, "Normal"), "true");
    assert.equal(await pressed(page, "Safe Mode"), "false");
    assert.equal(await page.getByTestId("safe-badge").count(), 0);
    assert.equal(await page.evaluate(() => window.__KESTRUN_HOST__.invoke("get_run_mode")), "native");
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });

    guard.mark("no image digest, in Japanese");
    server.kill();
    await withTimeout(server.exited, 10000, "panel exit");
    rmSync(join(env.env.XDG_DATA_HOME, "Kestrun/qemu/images/kestrun-vm-1.0.0-x86_64.qcow2"));
    server = await startPanel(panel, { ...panelEnv, KESTRUN_QEMU_IMAGE_SHA256: "" }, launch);
    await page.goto("about:blank");
    await page.goto(server.url);
    await page.evaluate(() => localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "ja" }, version: 0 })));
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: ja.botStatus.modeSafe, exact: true }).click();
    const refusal = page.getByTestId("mode-switch-error");
    await refusal.waitFor({ timeout: 60000 });
    const told = ja.botStatus.qemuDigestMissing
      .replace("{file}", "kestrun-vm-1.0.0-x86_64.qcow2")
      .replace("{setting}", "KESTRUN_QEMU_IMAGE_SHA256");
    assert.equal(await refusal.textContent(), `${ja.common.error}: ${told}`);
    await page.waitForFunction((normal) => !document.querySelector(`button[aria-label='${normal}']`).disabled, ja.botStatus.modeNormal, { timeout: 60000 });
    assert.equal(await pressed(page, ja.botStatus.modeNormal), "true");
    assert.equal(await page.evaluate(() => window.__KESTRUN_HOST__.invoke("get_run_mode")), "native");
    assert.deepEqual(readFileSync(join(env.dir, "downloads.log"), "utf8").trim().split("\n"), ["/kestrun-vm-1.0.0-x86_64.qcow2"]);

    // Only the start without packaged resources surfaced as an unhandled rejection.
    const unreached = "The panel this page talked to is not running or cannot be reached";
    assert.deepEqual(pageErrors.filter((e, i) => !e.includes("Drumvale 未安装") && !(i >= killedAt && e === unreached)), []);
    guard.done();
  } finally {
    // The gateway and QEMU run in sessions of their own: the panel stops what it started.
    await page?.evaluate(() => window.__KESTRUN_HOST__.invoke("stop_gateway")).catch(() => {});
    await browser.close();
    server?.kill();
    service.kill();
    downloads.kill();
    env.cleanup();
  }
});

// Safe Mode with the distribution's QEMU, for real: the page switches, the machine runs
// from a blank image fetched from the download server, with a home whose name holds a
// comma; back to Normal, the machine is gone.
const SYSTEM_QEMU = "/usr/bin/qemu-system-x86_64";
const QEMU_IMG = "/usr/bin/qemu-img";
const realQemuMissing = !existsSync(SYSTEM_QEMU) || !existsSync(QEMU_IMG);
const processAlive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test("Safe Mode starts the system's QEMU through the page", { skip: realQemuMissing && "QEMU is not installed" }, async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const home = join(env.dir, "Smith, John");
  Object.assign(env.env, {
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
  });
  for (const d of [env.env.XDG_DATA_HOME, env.env.XDG_CONFIG_HOME, env.env.XDG_CACHE_HOME]) mkdirSync(d, { recursive: true });
  let server;
  const service = await startFakeService(join(fakesDir, "fake-service", "server.js"), env.dir);
  installRuntime(env.dir, env.env);
  installFixture(env.dir);
  const site = join(env.dir, "site");
  mkdirSync(site, { recursive: true });
  const image = join(site, "kestrun-vm-1.0.0-x86_64.qcow2");
  assert.equal(spawnSync(QEMU_IMG, ["create", "-q", "-f", "qcow2", image, "64M"]).status, 0);
  const downloads = await startDownloadHost(downloadHost, site, env.dir);
  const guard = stageGuard(220000, () => {
    server?.kill();
    service.kill();
    downloads.kill();
  });
  const panelEnv = {
    ...env.env,
    KESTRUN_QEMU_SYSTEM_PATH: SYSTEM_QEMU,
    KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
    KESTRUN_POINTS_STORE_API_URL: service.url,
    KESTRUN_RESOURCE_DIR: join(env.dir, "resources"),
    KESTRUN_NPM_CHINA_REGISTRY_URL: "http://127.0.0.1:1",
    KESTRUN_QEMU_DOWNLOAD_BASE_URL: downloads.url,
    KESTRUN_QEMU_IMAGE_SHA256: sha256(image),
    KESTRUN_APP_DOWNLOAD_URL: "http://127.0.0.1:9/app",
    KESTRUN_WEB_CHAT_URL: "http://127.0.0.1:9/web",
    FAKE_NPM_CONTROL: join(env.dir, "npm-control.json"),
    FAKE_NPM_LOG: join(env.dir, "npm-runs.jsonl"),
  };
  guard.mark("panel start");
  server = await startPanel(panel, panelEnv);
  const browser = await launchChromium(join(env.dir, "chromium"));
  let page;
  let vm = null;
  const vmStatus = () => page.evaluate(() => window.__KESTRUN_HOST__.invoke("get_qemu_vm_status"));
  const switchedTo = (mode, ms) =>
    page.waitForFunction(
      (m) => document.querySelector("[aria-pressed=true]")?.getAttribute("aria-label") === m && !document.querySelector("button[aria-label='Normal']").disabled,
      mode,
      { timeout: ms },
    );
  try {
    page = await browser.newPage();
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await signInThroughStorage(page, service.url, ADDRESS);
    await page.reload();
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });

    guard.mark("switch to Safe Mode with the real QEMU");
    await page.getByRole("button", { name: "Safe Mode", exact: true }).click();
    await switchedTo("Safe Mode", 150000);
    assert.equal(await page.getByTestId("mode-switch-error").count(), 0);
    await page.getByTestId("safe-badge").waitFor();
    vm = await vmStatus();
    assert.equal(vm.running, true, JSON.stringify(vm));
    const commandLine = readFileSync(`/proc/${vm.pid}/cmdline`, "utf8").split("\0");
    assert.equal(commandLine[0], SYSTEM_QEMU);
    // The image lies under the home: inside -drive its comma is doubled.
    assert.ok(commandLine.some((a) => a.startsWith("file=") && a.includes("Smith,, John")), commandLine.join(" "));
    assert.deepEqual(readFileSync(join(env.dir, "downloads.log"), "utf8").trim().split("\n"), ["/kestrun-vm-1.0.0-x86_64.qcow2"]);

    guard.mark("back to Normal stops the machine");
    await page.getByRole("button", { name: "Normal", exact: true }).click();
    await switchedTo("Normal", 60000);
    assert.equal((await vmStatus()).running, false);
    assert.equal(processAlive(vm.pid), false);
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    guard.done();
  } finally {
    await page?.evaluate(() => window.__KESTRUN_HOST__.invoke("stop_qemu_vm")).catch(() => {});
    await page?.evaluate(() => window.__KESTRUN_HOST__.invoke("stop_gateway")).catch(() => {});
    await browser.close();
    server?.kill();
    service.kill();
    downloads.kill();
    if (vm?.pid && processAlive(vm.pid)) process.kill(vm.pid, "SIGKILL");
    env.cleanup();
  }
});
