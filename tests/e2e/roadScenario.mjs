// The road from a fresh home to a phone's answer, shared by its two forms (Chromium through
// the loopback transport, and the real window): the fakes it needs, and the steps, which
// talk to the page only through `driver.evaluate(source)` (the body of an async function
// run in the page; its value comes back as JSON), so both forms walk the same road.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { poll, startDownloadHost, startFakeService, withTimeout } from "./support.mjs";

const NODE_RELEASE = "22.22.1";
const NODE_ARCHIVE = `node-v${NODE_RELEASE}-linux-x64.tar.gz`;
const PASSWORD = "road password 1";
export const PHONE_TEXT = "road: hello from the phone";
const CHAT_TEXT = "road: a streamed chat";

const readLines = (file) =>
  existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
const sh = (...argv) => {
  const run = spawnSync(argv[0], argv.slice(1), { encoding: "utf8" });
  assert.equal(run.status, 0, `${argv.join(" ")}: ${run.stderr}`);
};

// The Node.js runtime as its Linux tarball lays it out: node answers the pinned release and
// runs the machine's node otherwise; npm is the fake entry script.
function nodeSite(fakesDir, dir) {
  const stage = join(dir, "node-stage");
  const top = join(stage, `node-v${NODE_RELEASE}-linux-x64`);
  mkdirSync(join(top, "bin"), { recursive: true });
  mkdirSync(join(top, "lib/node_modules/npm/bin"), { recursive: true });
  writeFileSync(
    join(top, "bin/node"),
    `#!/bin/sh\n[ "$1" = --version ] && { echo v${NODE_RELEASE}; exit 0; }\nexec '${process.execPath}' "$@"\n`,
  );
  chmodSync(join(top, "bin/node"), 0o755);
  copyFileSync(join(fakesDir, "npm-cli.js"), join(top, "lib/node_modules/npm/bin/npm-cli.js"));
  symlinkSync("../lib/node_modules/npm/bin/npm-cli.js", join(top, "bin/npm"));
  const site = join(dir, "site");
  const release = join(site, `dist/v${NODE_RELEASE}`);
  mkdirSync(release, { recursive: true });
  sh("tar", "-czf", join(release, NODE_ARCHIVE), "-C", stage, `node-v${NODE_RELEASE}-linux-x64`);
  // The download waits until the road lets it go on (see walkRoad).
  writeFileSync(join(release, `${NODE_ARCHIVE}.hold`), "");
  return {
    site,
    sha256: createHash("sha256").update(readFileSync(join(release, NODE_ARCHIVE))).digest("hex"),
    release: () => rmSync(join(release, `${NODE_ARCHIVE}.hold`), { force: true }),
  };
}

// Starts the fakes of the road and answers the panel's environment with them in it, and
// `end()`, which ends every process the road started apart from the panel (the gateway
// runs in a session of its own: it is ended by the pid it recorded). The gateway package
// comes from the packaged-resources fixture, or, with `ownResources`, from the panel's own
// packaged resources (an installed package that carries one).
export async function prepareRoad({ fakesDir, downloadHost, scratchEnv, ownResources = false }) {
  const { dir, env } = scratchEnv;
  if (!ownResources) sh("sh", join(fakesDir, "packaged-resources/make-packaged-resources"), join(dir, "resources"));
  writeFileSync(join(dir, "npm-control.json"), JSON.stringify({ ci: { create: ["dotenv", "express", "ws", "commander", "zod"] } }));
  const node = nodeSite(fakesDir, dir);
  const service = await startFakeService(join(fakesDir, "fake-service/server.js"), dir);
  let downloads;
  try {
    downloads = await startDownloadHost(downloadHost, node.site, dir);
  } catch (error) {
    service.kill();
    throw error;
  }
  const gatewayRecord = join(dir, "gateway.jsonl");
  const nowhere = "http://127.0.0.1:9";
  const panelEnv = {
    ...env,
    PATH: "/usr/bin:/bin",
    KESTRUN_SERVICE_BASE_URL: `${service.url}/`,
    KESTRUN_POINTS_STORE_API_URL: service.url,
    KESTRUN_RESOURCE_DIR: join(dir, "resources"),
    KESTRUN_NODE_DIST_OFFICIAL_URL: downloads.url,
    KESTRUN_NODE_DIST_CHINA_CDN_URL: nowhere,
    KESTRUN_NODE_DIST_CHINA_ALT_URL: nowhere,
    KESTRUN_NODE_SHA256_NODE_V22_22_1_LINUX_X64_TAR_GZ: node.sha256,
    KESTRUN_NPM_CHINA_REGISTRY_URL: "http://127.0.0.1:1",
    KESTRUN_APP_DOWNLOAD_URL: `${nowhere}/app`,
    KESTRUN_WEB_CHAT_URL: `${nowhere}/web`,
    // The page asks for the gateway's status every second, not every minute.
    KESTRUN_GATEWAY_STATUS_POLL_MS: "1000",
    FAKE_NPM_CONTROL: join(dir, "npm-control.json"),
    FAKE_NPM_LOG: join(dir, "npm-runs.jsonl"),
    FAKE_GW_RECORD: gatewayRecord,
  };
  if (ownResources) delete panelEnv.KESTRUN_RESOURCE_DIR;
  const control = async (path, body) => {
    const response = await fetch(`${service.url}/_fake/${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  };
  const end = () => {
    for (const r of readLines(gatewayRecord).filter((r) => r.kind === "listen")) {
      try {
        process.kill(r.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
    service.kill();
    downloads.kill();
  };
  // The end of the panel's debug log, for a failure's report.
  const panelLogTail = (lines = 60) => {
    const file = join(env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log");
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").slice(-lines).join("\n") : "(no panel log)";
  };
  return {
    dir, panelEnv, service, control, gatewayRecord, panelLogTail, end,
    downloadsLog: join(dir, "downloads.log"),
    releaseDownload: node.release,
  };
}

// Helpers put before every page-side source: finding buttons by their name and inputs by
// their placeholder, and typing as a user does (React reads the input event).
const PRELUDE = `
  const byName = (name) => {
    const buttons = [...document.querySelectorAll("button")];
    const label = (b) => (b.getAttribute("aria-label") || b.textContent || "").trim();
    return buttons.find((b) => label(b) === name) || buttons.find((b) => label(b).includes(name)) || null;
  };
  const click = (name) => {
    const button = byName(name);
    if (!button || button.disabled) return false;
    button.click();
    return true;
  };
  const type = (placeholder, text) => {
    const input = document.querySelector(\`input[placeholder="\${placeholder}"]\`);
    if (!input) return false;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  };
  const testId = (id) => document.querySelector(\`[data-testid="\${id}"]\`);
  const host = window.__KESTRUN_HOST__;
`;

// Records what the main page shows from now on: each state of the gateway and each text
// and state of the install strip's rows, once per change.
const WATCH = `
  if (window.__road) return true;
  window.__road = { seen: [] };
  const note = (text) => { if (!window.__road.seen.includes(text)) window.__road.seen.push(text); };
  new MutationObserver(() => {
    const state = document.querySelector("[data-testid=gateway-state]");
    if (state) note(\`state:\${state.getAttribute("data-state")}:\${state.textContent.trim()}\`);
    for (const row of document.querySelectorAll("[data-step]")) note(\`step:\${row.textContent.trim()}=\${row.dataset.stepState}\`);
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  // What reached the page, for a failure's report.
  await host.listen("install-progress", (e) => note(\`event:\${e.payload?.step}:\${e.payload?.progress}@\${Math.round(performance.now())}\`));
  let view = "";
  new MutationObserver(() => {
    const now = ["main-page", "wallet-setup", "settings-page"].filter((id) => testId(id)).join("+") || "other";
    if (now !== view) note(\`view:\${(view = now)}@\${Math.round(performance.now())}\`);
  }).observe(document.body, { childList: true, subtree: true });
  return true;
`;

// Streams one chat through `send_to_gateway_stream` and reports its events and the time to
// the first piece of text.
const STREAM_CHAT = `
  const token = await host.invoke("get_gateway_token");
  const events = [];
  let firstChunkMs = null;
  let started = 0;
  const unlisten = await host.listen("gateway-stream-chunk", (e) => {
    if (e.payload.message_id !== arg.id) return;
    events.push(e.payload);
    if (firstChunkMs === null && e.payload.chunk) firstChunkMs = performance.now() - started;
  });
  started = performance.now();
  const result = await host.invoke("send_to_gateway_stream", {
    port: 18789, messageId: arg.id, gatewayToken: token ?? undefined,
    messages: JSON.stringify([{ role: "user", content: arg.text }]),
  });
  for (let i = 0; i < 50 && !events.some((e) => e.done); i++) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 300));
  if (typeof unlisten === "function") unlisten();
  return { result, events, firstChunkMs };
`;

export function pageSource(body, arg) {
  return `${PRELUDE}\nconst arg = ${JSON.stringify(arg ?? null)};\n${body}`;
}

// Walks the road; `driver.evaluate(source)` runs a page-side source, `guard` names the
// step for a stuck run. Answers the measured times in milliseconds; a failure prints the
// end of the panel's log first.
export async function walkRoad(options) {
  try {
    return await walk(options);
  } catch (error) {
    console.error(`--- the end of the panel's log\n${options.road.panelLogTail()}`);
    throw error;
  }
}

async function walk({ driver, road, guard, startedAt, log = console.log }) {
  const run = (body, arg) => driver.evaluate(pageSource(body, arg));
  // Asks a page-side source every 100 ms until it answers something truthy.
  const waitFor = (what, body, ms, arg) => poll(`${driver.name}: ${what}`, () => run(body, arg).catch(() => null), ms);
  const until = (what, probe, ms) => poll(`${driver.name}: ${what}`, probe, ms);
  const times = {};

  guard.mark("the wallet-setup page");
  await waitFor("the wallet-setup page", `return !!testId("wallet-choose") && !!byName("Create New Account");`, 30000);
  await run(WATCH);

  guard.mark("create the wallet");
  await waitFor("Create New Account", `return click("Create New Account");`, 5000);
  await waitFor("the password form", `return type("Enter password (at least 8 characters)", arg) && type("Enter password again", arg);`, 10000, PASSWORD);
  await waitFor("Create Account", `return click("Create Account");`, 5000);
  const key = await waitFor("the private key", `return testId("key-text")?.textContent.trim();`, 30000);
  assert.match(key, /^0x[0-9a-f]{64}$/);
  await waitFor("complete the creation", `return click("I have saved the private key, complete creation");`, 5000);

  guard.mark("signed in: the main page");
  await waitFor("the main page", `return !!testId("main-page");`, 30000);
  times.mainPage = Date.now() - startedAt;
  const mainAt = Date.now();
  const address = await run(`return JSON.parse(localStorage.getItem("drumvale_wallet")).address;`);
  assert.ok(await run(`return !!localStorage.getItem("drumvale_auth_token");`), "no service token after the creation");
  const logins = readLines(road.service.record).filter((r) => r.kind === "reply" && r.path.endsWith("/auth/login"));
  assert.deepEqual(logins.map((r) => r.status), [200]);

  // The page asks for its events as its parts mount, and a busy transport may answer those
  // requests after the start's first steps: the runtime's download is held until the page
  // has answered a call made after the main page appeared.
  guard.mark("the runtime's download request");
  await until("the runtime's download request", () => existsSync(road.downloadsLog) && readFileSync(road.downloadsLog, "utf8").includes(NODE_ARCHIVE), 30000);
  assert.equal(await run(`return host.invoke("get_desired_gateway_state");`), "unknown");
  road.releaseDownload();

  guard.mark("install from the packaged resources, then Bot Online");
  await waitFor("Bot Online", `return testId("gateway-state")?.dataset.state === "online" && testId("gateway-state").textContent.includes("Bot Online");`, 120000);
  times.online = Date.now() - mainAt;
  const seen = await run(`return window.__road.seen;`);
  for (const step of ["Preparing runtime", "Installing bot engine"])
    assert.ok(seen.some((s) => s.startsWith(`step:${step}=`)), `the strip never showed "${step}":\n${seen.join("\n")}`);
  assert.ok(seen.findIndex((s) => s.startsWith("state:online")) > seen.findIndex((s) => s.startsWith("step:")), seen.join("\n"));
  assert.deepEqual(readFileSync(road.downloadsLog, "utf8").trim().split("\n"), [`/dist/v${NODE_RELEASE}/${NODE_ARCHIVE}`]);
  const npmRuns = readLines(road.panelEnv.FAKE_NPM_LOG).map((r) => r.argv[0]);
  assert.deepEqual(npmRuns, ["ci", "rebuild"]);
  assert.equal(await run(`return host.invoke("get_desired_gateway_state");`), "running");

  guard.mark("a streamed chat");
  const chat = await withTimeout(run(STREAM_CHAT, { id: `road-chat-${driver.name}`, text: CHAT_TEXT }), 30000, `${driver.name}: the streamed chat`);
  assert.equal(chat.result.success, true, JSON.stringify(chat));
  assert.equal(chat.result.response, null, "the text comes as events only");
  assert.equal(chat.events.filter((e) => e.done).length, 1, JSON.stringify(chat.events));
  assert.equal(chat.events.at(-1).done, true);
  assert.equal(chat.events.map((e) => e.chunk).join(""), `Echo: ${CHAT_TEXT}`);
  times.firstChunk = chat.firstChunkMs;

  guard.mark("the panel's device on the service");
  const panelId = await waitFor("drumvale_device_id", `return localStorage.getItem("drumvale_device_id");`, 60000);
  await until(
    "the device socket's subscription",
    () => readLines(road.service.record).some((r) => r.kind === "ws" && r.dir === "in" && r.frame?.type === "subscribe" && r.frame.payload?.device_ids?.includes(panelId)),
    60000,
  );

  guard.mark("a phone's message, answered sealed");
  const phone = await road.control("phones", { wallet_address: address, device_name: "Road phone" });
  const sentAt = Date.now();
  const sent = await road.control(`phones/${phone.id}/send`, { to: panelId, text: PHONE_TEXT });
  assert.ok(sent.id, JSON.stringify(sent));
  const answer = await until(
    "the phone's sealed answer",
    async () => {
      const { streams } = await road.control(`phones/${phone.id}/streams`);
      const stream = streams.find((s) => s.message_id === sent.id && s.done);
      if (stream) return { via: "stream", encrypted: stream.encrypted, text: stream.text };
      const { received } = await road.control(`phones/${phone.id}/received`);
      const reply = received.find((r) => r.kind === "response" && r.message_id === sent.id);
      return reply && { via: "response", encrypted: reply.encrypted ?? !!reply.opened, text: reply.opened };
    },
    60000,
  );
  times.phoneAnswer = Date.now() - sentAt;
  assert.equal(answer.encrypted, true, JSON.stringify(answer));
  assert.ok(answer.text?.includes(PHONE_TEXT), `the phone opened: ${JSON.stringify(answer)}`);
  const forwarded = readLines(road.gatewayRecord).filter((r) => r.kind === "http" && r.path === "/v1/chat/completions");
  assert.ok(forwarded.some((r) => JSON.stringify(r.body?.messages ?? []).includes(PHONE_TEXT)), "the gateway never got the phone's text");
  // Nothing the panel sent the phone carries the text in the clear.
  const outgoing = readLines(road.service.record).filter(
    (r) => (r.kind === "http" && r.path.includes(`/messages/${sent.id}/`)) || (r.kind === "ws" && r.dir === "in" && r.frame?.message_id === sent.id),
  );
  assert.ok(outgoing.length > 0, "no answer left the panel");
  assert.ok(!outgoing.some((r) => JSON.stringify(r.body ?? r.frame).includes("Echo: ")), "an answer went in the clear");

  guard.mark("stop: Bot Offline");
  await run(`return host.invoke("stop_gateway");`);
  assert.equal(await run(`return host.invoke("get_desired_gateway_state");`), "stopped");
  // The page learns of the stop at its next status poll (every second here).
  await waitFor("Bot Offline", `return testId("gateway-state")?.dataset.state === "offline" && testId("gateway-state").textContent.includes("Bot Offline");`, 10000);

  log(
    `road (${driver.name}): fresh home to main page ${times.mainPage} ms; main page to Bot Online ${times.online} ms; ` +
      `first streamed chunk ${times.firstChunk?.toFixed(0)} ms; phone message to its sealed answer ${times.phoneAnswer} ms (via ${answer.via})`,
  );
  return times;
}
