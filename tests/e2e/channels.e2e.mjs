// End to end through the loopback transport: the channels tab of the real panel against the
// fake gateway, which the panel itself starts on port 18789 from a fixture install root. A
// token login goes to the gateway's command line; the QR and the pairing-code logins run
// over the gateway's WebSocket from the page. Then the skills tab in English and Chinese,
// with two timings printed: choosing the tab until its 80 cards show, and a keystroke in the
// search until the filtered list shows.
// Usage: node channels.e2e.mjs <kestrun-panel> <scratch root> <ui dir> <fake gateway dir>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { launchChromium, scratch, stageGuard, startPanel, withTimeout, writeScenario } from "./support.mjs";

const [panel, scratchRoot, uiDir, fakeGatewayDir] = process.argv.slice(2);
const table = (code) => JSON.parse(readFileSync(join(uiDir, "src/i18n/locales", `${code}.json`), "utf8"));
const en = table("en");
const zh = table("zh-CN");
const GATEWAY_TOKEN = "e2e-gateway-token-0123";

// The fake's record: one JSON object per line.
const readRecord = (path) =>
  existsSync(path) ? readFileSync(path, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];

async function until(check, what, ms = 20000) {
  await withTimeout(
    (async () => {
      while (!check()) await new Promise((r) => setTimeout(r, 100));
    })(),
    ms,
    what,
  );
}

function prepare(env) {
  const root = join(env.env.XDG_DATA_HOME, "Kestrun");
  const made = spawnSync("sh", [join(fakeGatewayDir, "make-install-root"), root, "--full"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const state = join(env.env.HOME, ".drumvale");
  mkdirSync(state, { recursive: true });
  writeFileSync(join(state, "drumvale.json"), JSON.stringify({ gateway: { port: 18789, auth: { mode: "token", token: GATEWAY_TOKEN } } }));
  const record = join(env.dir, "gateway-record.jsonl");
  const scenario = join(env.dir, "gateway-scenario.json");
  writeFileSync(scenario, "{}");
  Object.assign(env.env, { FAKE_GW_RECORD: record, FAKE_GW_SCENARIO_FILE: scenario });
  return { record, setScenario: (switches) => writeScenario(scenario, switches) };
}

// Opens the login dialog from the channel's "Click to add" button, or from its card's
// "Add account" once the channel is listed as connected. Either may be shown when the click
// comes (the list is read again after a login, later on a busy machine): the click takes
// whichever is there when it lands.
async function openDialog(page, channel, name) {
  const available = page.getByTestId(`available-${channel}`);
  const addAccount = page.getByTestId(`channel-card-${channel}`).getByRole("button", { name: "Add account" });
  await available.or(addAccount).first().click();
  const dialog = page.getByRole("dialog", { name: `Connect ${name}` });
  await dialog.waitFor();
  return dialog;
}

test("channels and skills on the real panel with the fake gateway", async () => {
  const env = scratch(scratchRoot);
  delete env.env.DISPLAY;
  const gateway = prepare(env);
  let server;
  const guard = stageGuard(220000, () => server?.kill());
  guard.mark("panel start");
  server = await startPanel(panel, env.env);
  const browser = await launchChromium(join(env.dir, "chromium"), { locale: "en-US" });
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.getByTestId("wallet-choose").waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      localStorage.setItem("drumvale_wallet", JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04" }));
      localStorage.setItem("drumvale_auth_token", "e2e-session");
    });
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });

    guard.mark("gateway listening on 18789");
    // Entering the main page starts the gateway from the install root.
    await until(() => readRecord(gateway.record).some((r) => r.kind === "listen" && r.port === 18789), "the gateway's listen record", 60000);

    guard.mark("channels tab");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByTestId("settings-page").waitFor();
    await page.getByText(en.channels.availableChannels).waitFor();

    guard.mark("token login");
    let dialog = await openDialog(page, "telegram", "Telegram");
    await dialog.getByLabel("Bot Token").fill("123456:e2e-bot-token");
    await dialog.getByRole("button", { name: "Connect", exact: true }).click();
    await dialog.getByText("Connected!").waitFor({ timeout: 20000 });
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    const add = readRecord(gateway.record).find((r) => r.kind === "cli" && r.argv.slice(0, 2).join(" ") === "channels add");
    assert.deepEqual(add.argv, ["channels", "add", "--channel=telegram", "--account=default", "--bot-token=123456:e2e-bot-token"]);

    guard.mark("QR login");
    // The first wait goes unanswered so the code stays; "Refresh" starts again and connects.
    gateway.setScenario({ WS_LOGIN_START: "qr", WS_LOGIN_WAIT: "silent|connected" });
    dialog = await openDialog(page, "whatsapp", "WhatsApp");
    await dialog.getByRole("button", { name: "Start QR Login", exact: true }).click({ timeout: 10000 });
    await dialog.getByRole("img", { name: "WhatsApp QR Code" }).waitFor({ timeout: 60000 });
    await dialog.getByRole("button", { name: "Refresh", exact: true }).click();
    await dialog.getByText("Connected!").waitFor({ timeout: 60000 });
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    let frames = readRecord(gateway.record).filter((r) => r.kind === "ws" && r.dir === "in").map((r) => r.frame);
    const connect = frames.find((f) => f.method === "connect");
    assert.deepEqual(Object.keys(connect), ["type", "method", "id", "params"]);
    // The token the gateway expects: the configuration's (the panel's start may have set it).
    const config = JSON.parse(readFileSync(join(env.env.HOME, ".drumvale/drumvale.json"), "utf8"));
    assert.equal(connect.params.auth.token, config.gateway.auth.token);
    assert.deepEqual(
      frames.filter((f) => f.method.startsWith("web.login")).map((f) => [f.id, f.method]),
      [["1", "web.login.start"], ["2", "web.login.wait"], ["3", "web.login.start"], ["4", "web.login.wait"]],
    );

    guard.mark("pairing");
    // Each login answer comes a second late, long enough to read the code.
    gateway.setScenario({ WS_LOGIN_WAIT: "connected", WS_LOGIN_PAIR: "code:WXYZ9876", WS_DELAY_MS: 1000 });
    dialog = await openDialog(page, "whatsapp", "WhatsApp");
    await dialog.getByRole("button", { name: "Pairing Code", exact: true }).click();
    await dialog.getByLabel("Phone number").fill(" 8613800138000 ");
    await dialog.getByRole("button", { name: "Get Pairing Code", exact: true }).click({ timeout: 10000 });
    await dialog.getByTestId("pairing-code").getByText("WXYZ-9876").waitFor({ timeout: 60000 });
    await dialog.getByText("Connected!").waitFor({ timeout: 20000 });
    frames = readRecord(gateway.record).filter((r) => r.kind === "ws" && r.dir === "in").map((r) => r.frame);
    const pair = frames.find((f) => f.method === "web.login.pair");
    assert.equal(JSON.stringify(pair), '{"type":"req","id":"1","method":"web.login.pair","params":{"phoneNumber":"8613800138000","accountId":"default","timeoutMs":60000}}');
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    gateway.setScenario({});

    guard.mark("skills tab, English");
    const chosen = Date.now();
    await page.getByRole("tab", { name: en.nav.skills }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid^="skill-card-"]').length === 80, null, { timeout: 20000 });
    const tabMs = Date.now() - chosen;
    assert.equal(await page.locator('[data-testid^="skill-section-"]').count(), 14);
    const search = page.getByLabel(en.skills.searchPlaceholder, { exact: true });
    // One input event with the whole word, timed from before it is sent.
    const typed = Date.now();
    await search.fill("weather");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid^="skill-card-"]').length < 80, null, { timeout: 10000 });
    const searchMs = Date.now() - typed;
    const found = await page.locator('[data-testid^="skill-card-"]').count();
    assert.ok(found >= 1 && found < 80, `${found} cards for "weather"`);
    console.log(`skills tab: 80 cards shown ${tabMs} ms after choosing the tab`);
    console.log(`skills search: filtered list (${found} cards) ${searchMs} ms after the keystroke`);

    guard.mark("skills tab, Chinese");
    await page.evaluate(() => localStorage.setItem("drumvale-language", JSON.stringify({ state: { locale: "zh-CN" }, version: 0 })));
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: zh.nav.settings }).first().click();
    await page.getByRole("tab", { name: zh.nav.skills }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid^="skill-card-"]').length === 80, null, { timeout: 20000 });
    await page.getByLabel(zh.skills.searchPlaceholder, { exact: true }).waitFor();
    assert.notEqual(zh.skills.searchPlaceholder, en.skills.searchPlaceholder);

    guard.mark("no secrets in the interface log");
    const log = join(env.env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log");
    const text = existsSync(log) ? readFileSync(log, "utf8") : "";
    assert.match(text, /\[Gateway\] Gateway authentication successful/);
    const token = JSON.parse(readFileSync(join(env.env.HOME, ".drumvale/drumvale.json"), "utf8")).gateway.auth.token;
    assert.ok(!text.includes(token) && !text.includes("e2e-bot-token"), "the log shows a token");
  } finally {
    guard.mark("browser close");
    await browser.close();
    guard.done();
    server.kill();
    // The panel started the gateway in a session of its own, which outlives the panel.
    killGateway(gateway.record);
    env.cleanup();
  }
});

// Ends the gateway the panel started (its own session outlives the panel): the pids it
// wrote in its record, and only those.
function killGateway(record) {
  for (const r of readRecord(record)) {
    if (r.kind !== "listen") continue;
    try {
      process.kill(r.pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
}
