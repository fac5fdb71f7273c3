// Shared by the message bridge's end-to-end tests: the panel started against the fake
// service with the fake gateway laid out as the installed one (its processes found through
// its record), the fake service's control calls, bounded polling, and a new account made
// through the wallet page.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, scratch, stageGuard, startFakeService, startPanel, withTimeout } from "./support.mjs";

export const readLines = (file) =>
  existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];

// Polls `probe` every `everyMs` until it answers something truthy; fails naming `what`.
export async function until(what, probe, ms = 30000, everyMs = 200) {
  return withTimeout(
    (async () => {
      for (;;) {
        const value = await probe();
        if (value) return value;
        await new Promise((r) => setTimeout(r, everyMs));
      }
    })(),
    ms,
    what,
  );
}

// `control(path)` GETs, `control(path, body)` POSTs `/_fake/<path>` of the fake service.
export const fakeControl = (serviceUrl) => async (path, body) => {
  const response = await fetch(`${serviceUrl}/_fake/${path}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response.json();
};

// Lays the fake gateway out as the installed one under the scratch data folder.
export function installFakeGateway(fakesDir, env) {
  const installed = spawnSync(join(fakesDir, "fake-gateway/make-install-root"), [join(env.XDG_DATA_HOME, "Kestrun"), "--full"]);
  assert.equal(installed.status, 0, String(installed.stderr));
}

// Ends every gateway the record shows listening, by its pid.
export function stopRecordedGateways(recordFile) {
  for (const r of readLines(recordFile).filter((r) => r.kind === "listen")) {
    try {
      process.kill(r.pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
}

// Makes a new account on the wallet page and enters the main page; `beforeConfirm(address)`
// runs while the new key is shown. Answers the account's address.
export async function createAccount(page, eth, password, beforeConfirm = async () => {}) {
  await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
  await page.getByRole("button", { name: "Create New Account" }).click();
  await page.getByPlaceholder("Enter password (at least 8 characters)").fill(password);
  await page.getByPlaceholder("Enter password again").fill(password);
  await page.getByRole("button", { name: "Create Account" }).click();
  const address = eth.keyFromPrivate((await page.getByTestId("key-text").textContent()).trim()).address;
  await beforeConfirm(address);
  await page.getByRole("button", { name: "I have saved the private key, complete creation" }).click();
  await page.getByTestId("main-page").waitFor({ timeout: 30000 });
  return address;
}

// The panel device's registration as the service answered it.
export const registrationOf = (serviceRecord) =>
  until("the device registration", () =>
    readLines(serviceRecord).find((r) => r.kind === "reply" && r.path.endsWith("/devices/register") && r.status === 200), 90000);

// A scratch home, the fake service, the installed fake gateway, the panel pointed at them
// and Chromium. `panelEnv(dir)` adds variables for the panel (dir: the scratch folder). The
// guard ends every process started here when the test is stuck for `limitMs`; `end()` ends
// them after the test.
export async function startBridgeWorld({ panel, scratchRoot, fakesDir, limitMs, panelEnv = () => ({}) }) {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const service = await startFakeService(join(fakesDir, "fake-service/server.js"), env.dir);
  const gatewayRecord = join(env.dir, "gateway.jsonl");
  installFakeGateway(fakesDir, env.env);
  let server;
  let browser;
  const stopAll = () => {
    server?.kill();
    stopRecordedGateways(gatewayRecord);
    service.kill();
  };
  const guard = stageGuard(limitMs, stopAll);
  guard.mark("panel start");
  server = await startPanel(panel, {
    ...env.env,
    KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
    KESTRUN_POINTS_STORE_API_URL: service.url,
    FAKE_GW_RECORD: gatewayRecord,
    ...panelEnv(env.dir),
  });
  browser = await launchChromium(join(env.dir, "chromium"));
  // The page's lines of the panel's log, to print when a test fails.
  const panelLog = (lines = 80) => {
    const file = join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log");
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter((l) => l.includes("[Device]")).slice(-lines).join("\n") : "";
  };
  const end = async () => {
    guard.done();
    await browser?.close();
    stopAll();
    env.cleanup();
  };
  return { dir: env.dir, env: env.env, home: env.env.HOME, service, control: fakeControl(service.url), gatewayRecord, server, browser, guard, panelLog, end };
}

const FORWARDING = "[Device] Forwarding message to Drumvale gateway (streaming)";

// Pages of one panel (browser tabs), each running its message bridge, the account's phones
// and what the fake service and gateway saw: for the tests that count the answers to each
// message. The first page makes the account (its password `password`) and brings the bot
// online; `phoneNames` are the phones registered on the account.
export async function openBridgeTabs(world, { eth, password, phoneNames }) {
  const { home, service, control, gatewayRecord, server, browser } = world;
  // Which page began forwarding which message, from the pages' own log lines.
  const forwardedBy = new Map();
  const watch = (page, name) =>
    page.on("console", async (line) => {
      if (!line.text().startsWith(FORWARDING)) return;
      const id = (await line.args()[1]?.jsonValue().catch(() => null))?.id;
      if (id) forwardedBy.set(id, [...(forwardedBy.get(id) ?? []), name]);
    });
  const socketsOpen = () => readLines(service.record).filter((r) => r.kind === "ws-open").length;
  const first = await browser.newPage();
  watch(first, "page 1");
  await first.goto(server.url);
  const address = await createAccount(first, eth, password);
  const panelId = (await registrationOf(service.record)).body.id;
  await first.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 90000 });
  await until("the first page's socket", () => socketsOpen() >= 1, 40000);
  const phones = [];
  for (const name of phoneNames) phones.push(await control("phones", { wallet_address: address, device_name: name }));

  const send = async (phone, text) => {
    const sent = await control(`phones/${phone.id}/send`, { to: panelId, text });
    assert.ok(sent.id, JSON.stringify(sent));
    return sent.id;
  };
  const received = async () => (await Promise.all(phones.map((p) => control(`phones/${p.id}/received`)))).flatMap((r) => r.received);
  const countOf = (events, kind, id) => events.filter((e) => e.kind === kind && e.message_id === id).length;
  // A page just loaded (opened or reloaded) joins in: its socket, and its wallet key. Here
  // the credential store is out of reach (no session bus): a loaded page holds no wallet key
  // and leaves sealed messages pending until its password is given, which it asks for once
  // one comes. A message sent for that unlocks it (the pages open before answer it).
  const rejoin = async (page, name, socketsBefore) => {
    await page.getByTestId("main-page").waitFor({ timeout: 30000 });
    await until(`the socket of ${name}`, () => socketsOpen() > socketsBefore, 40000);
    const warmUp = await send(phones[0], `hello from ${name}`);
    const bar = page.getByTestId("unlock-bar");
    await until(`${name} unlocked or answering`, async () => (await bar.isVisible()) || forwardedBy.get(warmUp)?.includes(name), 30000);
    if (await bar.isVisible()) {
      await page.getByPlaceholder("Wallet Password").fill(password);
      await page.getByRole("button", { name: "Unlock" }).click();
      await page.getByTestId("unlock-success").waitFor({ timeout: 30000 });
    }
    await until(`the answer to ${name}'s greeting`, async () => countOf(await received(), "response", warmUp) > 0, 60000, 250);
  };
  const openPage = async (name) => {
    const before = socketsOpen();
    const page = await browser.newPage();
    watch(page, name);
    await page.goto(server.url);
    await rejoin(page, name, before);
    return page;
  };
  const taskFolders = join(home, ".drumvale/workspace/from-ai");
  const foldersOf = (id) => (existsSync(taskFolders) ? readdirSync(taskFolders).filter((f) => f.startsWith("task-") && f.endsWith(`-${id}`)) : []);
  const chats = () => readLines(gatewayRecord).filter((r) => r.kind === "http" && r.path === "/v1/chat/completions").length;
  return { first, phones, forwardedBy, socketsOpen, send, received, countOf, rejoin, openPage, foldersOf, chats };
}
