// End to end through the loopback transport against the fake service and the fake gateway:
// several pages of one panel (browser tabs), each running its message bridge, hear every
// message of the account's phones. Each message is answered once, by one page, with one
// task folder: two and then three pages hearing twenty messages sent at the same moment and
// one after another, and a message whose page reloads mid-answer (taken up once by the
// other page, or by the reloaded one, after the claim's lease of 6 s, in the same task
// folder). Prints what it counted.
// Usage: node bridge_once.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { createAccount, readLines, registrationOf, startBridgeWorld, until } from "./bridgeSupport.mjs";
import { writeScenario } from "./support.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const eth = createRequire(import.meta.url)(join(fakesDir, "fake-service", "ethsig.js"));
const PASSWORD = "e2e password 11";
const LEASE_MS = 6000;
const FORWARDING = "[Device] Forwarding message to Drumvale gateway (streaming)";

test("one answer per message, however many pages of the panel are open", async () => {
  let scenarioFile;
  const world = await startBridgeWorld({
    panel,
    scratchRoot,
    fakesDir,
    limitMs: 290000,
    panelEnv: (dir) => {
      scenarioFile = join(dir, "gateway-scenario.json");
      writeFileSync(scenarioFile, "{}");
      return { KESTRUN_BRIDGE_CLAIM_LEASE_MS: String(LEASE_MS), FAKE_GW_SCENARIO_FILE: scenarioFile };
    },
  });
  const { home, service, control, gatewayRecord, server, browser, guard } = world;
  const scenario = (switches) => writeScenario(scenarioFile, switches);
  const taskFolders = join(home, ".drumvale/workspace/from-ai");
  // Which page began forwarding which message, from the pages' own log lines.
  const forwardedBy = new Map();
  const watch = (page, name) =>
    page.on("console", async (line) => {
      if (!line.text().startsWith(FORWARDING)) return;
      const id = (await line.args()[1]?.jsonValue().catch(() => null))?.id;
      if (id) forwardedBy.set(id, [...(forwardedBy.get(id) ?? []), name]);
    });
  try {
    guard.mark("the account, the bot online, the first page subscribed");
    const first = await browser.newPage();
    watch(first, "page 1");
    await first.goto(server.url);
    const address = await createAccount(first, eth, PASSWORD);
    const panelId = (await registrationOf(service.record)).body.id;
    await first.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 90000 });
    const socketsOpen = () => readLines(service.record).filter((r) => r.kind === "ws-open").length;
    await until("the first page's socket", () => socketsOpen() >= 1, 40000);
    const phones = [
      await control("phones", { wallet_address: address, device_name: "Ann's phone" }),
      await control("phones", { wallet_address: address, device_name: "Bob's phone" }),
    ];

    const send = async (phone, text) => {
      const sent = await control(`phones/${phone.id}/send`, { to: panelId, text });
      assert.ok(sent.id, JSON.stringify(sent));
      return sent.id;
    };
    const received = async () => (await Promise.all(phones.map((p) => control(`phones/${p.id}/received`)))).flatMap((r) => r.received);
    const countOf = (events, kind, id) => events.filter((e) => e.kind === kind && e.message_id === id).length;
    // A further page of the panel, its bridge listening. Here the credential store is out of
    // reach (no session bus): a new page holds no wallet key and leaves sealed messages
    // pending until its password is given, which it asks for once one comes. A message
    // sent for that unlocks it (the pages open before answer it).
    const openPage = async (name) => {
      const opened = socketsOpen();
      const page = await browser.newPage();
      watch(page, name);
      await page.goto(server.url);
      await page.getByTestId("main-page").waitFor({ timeout: 30000 });
      await until(`the socket of ${name}`, () => socketsOpen() > opened, 40000);
      const warmUp = await send(phones[0], `hello from ${name}`);
      const bar = page.getByTestId("unlock-bar");
      await until(`${name} unlocked or answering`, async () => (await bar.isVisible()) || forwardedBy.get(warmUp)?.includes(name), 30000);
      if (await bar.isVisible()) {
        await page.getByPlaceholder("Wallet Password").fill(PASSWORD);
        await page.getByRole("button", { name: "Unlock" }).click();
        await page.getByTestId("unlock-success").waitFor({ timeout: 30000 });
      }
      await until(`the answer to ${name}'s greeting`, async () => countOf(await received(), "response", warmUp) > 0, 60000, 250);
      return page;
    };
    const foldersOf = (id) => (existsSync(taskFolders) ? readdirSync(taskFolders).filter((f) => f.startsWith("task-") && f.endsWith(`-${id}`)) : []);
    const chats = () => readLines(gatewayRecord).filter((r) => r.kind === "http" && r.path === "/v1/chat/completions").length;
    // Waits for an answer to every message, lets late doubles arrive, and counts.
    const answeredOnce = async (what, ids) => {
      await until(`${what}: an answer to each message`, async () => {
        const events = await received();
        return ids.every((id) => countOf(events, "response", id) > 0);
      }, 120000, 250);
      await new Promise((r) => setTimeout(r, 1500));
      const events = await received();
      const pages = new Set(ids.flatMap((id) => forwardedBy.get(id) ?? []));
      for (const name of pages) takers.add(name);
      console.log(`${what}: taken by ${[...pages].sort().join(", ")}`);
      const counts = ids.map((id) => ({ id, responses: countOf(events, "response", id), streams: countOf(events, "stream_start", id), folders: foldersOf(id).length }));
      const doubled = counts.filter((c) => c.responses !== 1 || c.streams !== 1 || c.folders !== 1);
      console.log(`${what}: ${ids.length} messages, ${doubled.length} not answered exactly once with one stream and one task folder`);
      assert.deepEqual(doubled, [], JSON.stringify(doubled));
    };
    const takers = new Set();
    const twenty = async (label, together) => {
      const texts = Array.from({ length: 20 }, (_, i) => [phones[i % 2], `${label} ${i}`]);
      if (together) return Promise.all(texts.map(([phone, text]) => send(phone, text)));
      const ids = [];
      for (const [phone, text] of texts) {
        ids.push(await send(phone, text));
        await new Promise((r) => setTimeout(r, 40));
      }
      return ids;
    };

    guard.mark("two pages, twenty messages at the same moment, then twenty one after another");
    const second = await openPage("page 2");
    await answeredOnce("two pages, at the same moment", await twenty("together", true));
    await answeredOnce("two pages, one after another", await twenty("staggered", false));

    guard.mark("three pages, twenty messages at the same moment, then twenty one after another");
    const third = await openPage("page 3");
    await answeredOnce("three pages, at the same moment", await twenty("three together", true));
    await answeredOnce("three pages, one after another", await twenty("three staggered", false));
    await third.close();
    assert.deepEqual([...takers].sort(), ["page 1", "page 2", "page 3"], "every page took some of the messages");

    guard.mark("the page working on a message reloads mid-answer");
    // The gateway holds its replies until the reload is over.
    const reply = "Answered once, after a page reloaded.";
    scenario({ REPLY: reply, HEADERS_HOLD: 1 });
    const before = chats();
    const held = await send(phones[0], "a question while a page reloads");
    await until("the held message at the gateway", () => chats() > before, 30000);
    const holder = forwardedBy.get(held)?.[0];
    assert.ok(holder === "page 1" || holder === "page 2", `a page forwards it: ${holder}`);
    const reloaded = Date.now();
    await (holder === "page 1" ? first : second).reload();
    scenario({ REPLY: reply });
    const events = await until("the answer after the reload", async () => {
      const all = await received();
      return countOf(all, "response", held) > 0 && all;
    }, 60000, 250);
    const answeredAfter = Date.now() - reloaded;
    await new Promise((r) => setTimeout(r, 1500));
    const after = await received();
    const answers = after.filter((e) => e.kind === "response" && e.message_id === held);
    console.log(`reload mid-answer: held by ${holder}, taken up by ${forwardedBy.get(held)?.slice(1).join(", ")}; ${answers.length} answer(s) ${answeredAfter} ms after the reload, ${foldersOf(held).length} task folder(s)`);
    assert.equal(answers.length, 1);
    assert.equal(answers[0].opened, reply);
    assert.equal(forwardedBy.get(held).length, 2, "taken up once after the reload");
    assert.equal(foldersOf(held).length, 1, "the page taking it up works on in the same task folder");
    assert.ok(events);
    guard.done();
  } catch (error) {
    console.log(world.panelLog(120));
    throw error;
  } finally {
    await world.end();
  }
});
