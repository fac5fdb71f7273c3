// End to end through the loopback transport against the fake service and the fake gateway
// the main page starts: the files of a phone's messages. A file the phone sealed for the
// panel reaches the agent and is saved in from-app; the same file served again for a new
// message is refused; the panel's own reply file, served back by the service as the
// attachment of a genuine phone message with its header's key set to the phone's (the box
// opens with the same shared key both ways), is refused. Neither refused file reaches the
// agent or from-app.
// Usage: node bridge_files.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { createAccount, readLines, registrationOf, startBridgeWorld, until } from "./bridgeSupport.mjs";
import { writeScenario } from "./support.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const eth = createRequire(import.meta.url)(join(fakesDir, "fake-service", "ethsig.js"));
const PASSWORD = "e2e password 4";
const REFUSED = (name) => `[document: ${name} - 处理失败]`;

test("the bridge opens a phone's own files only: replayed files and its own reply files are refused", async () => {
  let scenarioFile;
  const world = await startBridgeWorld({
    panel,
    scratchRoot,
    fakesDir,
    limitMs: 230000,
    panelEnv: (dir) => {
      scenarioFile = join(dir, "gateway-scenario.json");
      writeFileSync(scenarioFile, "{}");
      return { FAKE_GW_SCENARIO_FILE: scenarioFile };
    },
  });
  const { env, home, service, control, gatewayRecord, server, browser, guard } = world;
  const logLine = (what, test, ms = 30000) =>
    until(what, () => {
      const file = join(env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log");
      return existsSync(file) && readFileSync(file, "utf8").split("\n").find(test);
    }, ms);
  const gatewayUsers = () =>
    readLines(gatewayRecord)
      .filter((r) => r.kind === "http" && r.path === "/v1/chat/completions")
      .map((r) => r.body?.messages?.at(-1)?.content ?? "");
  const fromApp = join(home, ".drumvale/workspace/from-app");
  const savedFiles = () => (existsSync(fromApp) ? readdirSync(fromApp).map((name) => [name, readFileSync(join(fromApp, name), "utf8")]) : []);
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    guard.mark("create the account");
    const address = await createAccount(page, eth, PASSWORD);
    const panelId = (await registrationOf(service.record)).body.id;
    guard.mark("the gateway online and the socket subscribed");
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    await until("a subscribe frame", () =>
      readLines(service.record).find((r) => r.kind === "ws" && r.dir === "in" && r.frame?.type === "subscribe" && r.frame.payload?.device_ids?.includes(panelId)), 40000);

    const phone = await control("phones", { wallet_address: address, device_name: "Ann's phone" });
    const send = async (text) => {
      const sent = await control(`phones/${phone.id}/send`, { to: panelId, text });
      assert.ok(sent.id, JSON.stringify(sent));
      return sent.id;
    };
    const answerTo = async (id, ms = 30000) =>
      (await until(`the answer to ${id}`, async () => (await control(`phones/${phone.id}/received`)).received.find((e) => e.kind === "response" && e.message_id === id), ms)).opened;
    const attached = (name, fileId) => `[media attached: ${name} (text/plain) | kestrun-file://${fileId}]`;

    guard.mark("a reply file of the panel for the phone");
    const replyText = "the agent's reply file: quarterly numbers 7-7-7";
    mkdirSync(join(home, ".drumvale/workspace/from-ai"), { recursive: true });
    writeFileSync(join(home, ".drumvale/workspace/from-ai/e2e-reply.txt"), replyText);
    writeScenario(scenarioFile, { REPLY: "Done: from-ai/e2e-reply.txt" });
    const asked = await send("write the reply file");
    const link = /\/files\/([^\s/)\]]+)\/download/.exec((await answerTo(asked)) ?? "");
    assert.ok(link, "the reply carries the file's link");
    writeScenario(scenarioFile, {});
    const uploaded = (await control("files")).files.find((f) => f.id === decodeURIComponent(link[1]));
    const reflected = Buffer.from(uploaded.base64, "base64");
    assert.equal(reflected.subarray(0, 4).toString("latin1"), "KEF1");
    Buffer.from(phone.publicKey, "base64").copy(reflected, 4);
    const reflectedId = (await control("files", { wallet_address: address, filename: "e2e-reply.txt", type: uploaded.type, base64: reflected.toString("base64") })).id;

    guard.mark("a genuine phone file");
    const noteText = "the user's own note: call Bo at nine";
    const note = await control(`phones/${phone.id}/file`, { to: panelId, filename: "note.txt", base64: Buffer.from(noteText).toString("base64") });
    const genuine = await send(`看看这个 ${attached("note.txt", note.id)}`);
    const genuineAnswer = await answerTo(genuine);
    assert.ok(genuineAnswer.startsWith(`Echo: 看看这个\n\n[文件: note.txt]\n${noteText}\n[文件已保存: `), genuineAnswer);
    const saved = savedFiles();
    assert.deepEqual(saved.map(([name, text]) => [/^\d{8}_\d{6}_note\.txt$/.test(name), text]), [[true, noteText]]);

    guard.mark("the same file served again for a new message");
    const replayed = await send(`again ${attached("note.txt", note.id)}`);
    assert.equal(await answerTo(replayed), `Echo: again\n\n${REFUSED("note.txt")}`);
    await logLine("the replay refused", (l) => l.includes("Refusing a replayed file") && l.includes(replayed) && l.includes(genuine));

    guard.mark("the panel's reply file served as the phone's attachment");
    const reflection = await send(`my file ${attached("e2e-reply.txt", reflectedId)}`);
    assert.equal(await answerTo(reflection), `Echo: my file\n\n${REFUSED("e2e-reply.txt")}`);
    await logLine("the reflection refused", (l) => l.includes("Refusing a reflected file: this panel sealed it") && l.includes(reflection));

    guard.mark("nothing of the refused files reached the agent or from-app");
    assert.deepEqual(savedFiles(), saved);
    const users = gatewayUsers();
    assert.equal(users.filter((u) => u.includes(noteText)).length, 1);
    assert.ok(!users.some((u) => u.includes(replyText)), users.join("\n---\n"));
  } catch (error) {
    console.error(`the page's bridge lines:\n${world.panelLog()}`);
    throw error;
  } finally {
    await world.end();
  }
});
