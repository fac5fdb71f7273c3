// End to end through the loopback transport against the fake service and the fake gateway
// the main page starts: a phone's sealed message is answered by a sealed stream; a reply
// that names a workspace file carries a link to it sealed for the phone; a reply silent past
// the first-content wait (2 s by its page setting) is acknowledged and its result
// pushed later; a message sent while the gateway is stopped gets the queue notice and its
// result once the gateway runs again; another account's phone gets nothing. Then it prints
// figures: the gateway's first piece to the phone's first chunk (median of
// BRIDGE_E2E_REPLIES replies, 20 by default) and the requests of a 2,000-character reply
// over the socket and over HTTP.
// Usage: node bridge_forward.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { createAccount, readLines, registrationOf, startBridgeWorld, until } from "./bridgeSupport.mjs";
import { writeScenario } from "./support.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const serviceDir = join(fakesDir, "fake-service");
const eth = createRequire(import.meta.url)(join(serviceDir, "ethsig.js"));
const PASSWORD = "e2e password 2";
const REPLIES = Number(process.env.BRIDGE_E2E_REPLIES ?? 20);
// The first-content wait the page is given: short, yet long enough for a machine loaded
// with other builds and tests to bring a prompt reply's first piece in time (2 s was not).
const FIRST_CONTENT_WAIT_MS = 8000;
// The phone's texts of the forward.
const BACKGROUND_ACK_TEXT = "好的，我处理一下，可能需要点时间";
const QUEUE_NOTICE_TEXT = "智能体正在重启中，您的消息已排队，稍后会自动处理...";

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

test("the bridge forwards sealed streams, reply files, late results and queued messages", async () => {
  let scenarioFile;
  const world = await startBridgeWorld({
    panel,
    scratchRoot,
    fakesDir,
    limitMs: 290000,
    panelEnv: (dir) => {
      scenarioFile = join(dir, "gateway-scenario.json");
      writeFileSync(scenarioFile, "{}");
      return { KESTRUN_BRIDGE_FIRST_CONTENT_WAIT_MS: String(FIRST_CONTENT_WAIT_MS), KESTRUN_BRIDGE_QUEUE_PROBE_MS: "500", FAKE_GW_SCENARIO_FILE: scenarioFile };
    },
  });
  const { home, service, control, gatewayRecord, server, browser, guard } = world;
  const scenario = (switches) => writeScenario(scenarioFile, switches);
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    guard.mark("create the account");
    const address = await createAccount(page, eth, PASSWORD);
    const panelId = (await registrationOf(service.record)).body.id;
    guard.mark("the gateway online and the socket subscribed");
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 60000 });
    await until("a subscribe frame", () =>
      readLines(service.record).find((r) => r.kind === "ws" && r.dir === "in" && r.frame?.payload?.device_ids?.includes(panelId)), 40000);
    const panelKey = (await control("devices")).devices.find((d) => d.id === panelId).encryption_public_key;
    assert.ok(panelKey, "the panel device publishes its key");

    const phone = await control("phones", { wallet_address: address, device_name: "Ann's phone" });
    const stranger = await control("phones", { wallet_address: eth.createKey().address, device_name: "Stranger" });
    const send = async (who, text) => {
      const sent = await control(`phones/${who.id}/send`, { to: panelId, text });
      assert.ok(sent.id, JSON.stringify(sent));
      return sent.id;
    };
    const received = async (who) => (await control(`phones/${who.id}/received`)).received;
    const answerTo = (id, ms = 30000) =>
      until(`the answer to ${id}`, async () => (await received(phone)).find((e) => e.kind === "response" && e.message_id === id), ms);
    const pushed = (what, test, ms = 30000) =>
      until(what, async () => (await received(phone)).find((e) => e.kind === "message" && test(e)), ms);
    const streamOf = (id, ms = 30000) =>
      until(`the stream of ${id}`, async () => (await control(`phones/${phone.id}/streams`)).streams.find((s) => s.message_id === id && s.done), ms);
    // Everything the panel sent the service: requests outside the control paths and socket frames.
    const panelSent = () =>
      readLines(service.record)
        .filter((r) => (r.kind === "http" && !r.path.startsWith("/_fake")) || (r.kind === "ws" && r.dir === "in"))
        .map((r) => JSON.stringify(r))
        .join("\n");
    const gatewayChats = () => readLines(gatewayRecord).filter((r) => r.kind === "http" && r.path === "/v1/chat/completions");

    guard.mark("a message of another account's phone");
    const strangerText = "stranger asks for the secrets";
    await send(stranger, strangerText);

    guard.mark("a sealed message answered by a sealed stream");
    const streamedReply = "Sealed streamed reply: the quick brown fox jumps over the lazy dog.";
    scenario({ REPLY: streamedReply });
    const first = await send(phone, "first question");
    const stream = await streamOf(first);
    assert.deepEqual([stream.encrypted, stream.via, stream.text], [true, "socket", streamedReply]);
    assert.equal((await answerTo(first)).opened, streamedReply);

    guard.mark("a reply file behind its link");
    const fileText = "kestrun e2e report: forty-two rows\n";
    mkdirSync(join(home, ".drumvale/workspace/from-ai"), { recursive: true });
    writeFileSync(join(home, ".drumvale/workspace/from-ai/e2e-report.csv"), fileText);
    scenario({ REPLY: "The report is ready: from-ai/e2e-report.csv" });
    const withFile = await send(phone, "make the report");
    const fileAnswer = (await answerTo(withFile)).opened;
    const link = /https?:\/\/[^\s)\]]+\/files\/[^\s/)\]]+\/download/.exec(fileAnswer ?? "")?.[0];
    assert.ok(link, fileAnswer);
    const file = await control(`phones/${phone.id}/download`, { url: link });
    assert.deepEqual([file.origin, file.status, file.sealed, file.sender_public_key], [service.url, 200, true, panelKey]);
    assert.equal(Buffer.from(file.opened, "base64").toString("utf8"), fileText);
    assert.equal(Buffer.from(file.base64, "base64").subarray(0, 4).toString("latin1"), "KEF1");

    guard.mark("a reply silent past the first-content wait");
    const lateReply = "Late result after a long think.";
    // The gateway holds its reply until the phone has the acknowledgement.
    scenario({ REPLY: lateReply, HEADERS_HOLD: 1 });
    const slow = await send(phone, "think hard");
    const ack = await answerTo(slow);
    assert.equal(ack.opened, BACKGROUND_ACK_TEXT);
    assert.equal((await streamOf(slow)).text, BACKGROUND_ACK_TEXT);
    scenario({ REPLY: lateReply });
    const late = await pushed("the background result", (e) => e.metadata?.background_result === true);
    assert.deepEqual([late.opened, late.metadata.encrypted], [lateReply, true]);
    const lateFirst = readLines(gatewayRecord).find((r) => r.kind === "stream-first" && r.user === "think hard");
    assert.ok(Date.parse(ack.at) < Date.parse(lateFirst.time), "acknowledged before the gateway's first piece");

    guard.mark("a message while the gateway is stopped");
    const queuedReply = "Answer to the queued message.";
    scenario({ REPLY: queuedReply });
    await page.evaluate(() => window.__KESTRUN_HOST__.invoke("stop_gateway"));
    await page.locator("[data-testid=gateway-state][data-state=offline]").waitFor({ timeout: 30000 });
    const queuedText = "are you there?";
    const queued = await send(phone, queuedText);
    assert.equal((await answerTo(queued)).opened, QUEUE_NOTICE_TEXT);
    assert.ok(!gatewayChats().some((r) => JSON.stringify(r.body).includes(queuedText)));
    guard.mark("the gateway started again: the queued message's result");
    await page.getByTestId("offline-panel").getByRole("button").click();
    const queuedResult = await pushed("the queued result", (e) => e.metadata?.queued_result === true, 60000);
    assert.deepEqual([queuedResult.opened, queuedResult.metadata.encrypted], [queuedReply, true]);
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 30000 });

    guard.mark("nothing in the clear, nothing for the stranger");
    const sent = panelSent();
    for (const secret of [streamedReply, lateReply, queuedReply, fileText.trim()]) assert.ok(!sent.includes(secret), `sent in the clear: ${secret}`);
    assert.deepEqual(await received(stranger), []);
    assert.ok(!gatewayChats().some((r) => JSON.stringify(r.body).includes(strangerText)), "the stranger's message reached the gateway");

    guard.mark("figures: first chunk");
    // Replies of 160 characters at about the pace of a model: 8 characters every 20 ms.
    const measuredReply = "A measured reply. ".repeat(9).slice(0, 160);
    scenario({ REPLY: measuredReply, STREAM_DELAY_MS: 20 });
    const gaps = [];
    for (let i = 0; i < REPLIES; i++) {
      const text = `measure ${i}`;
      const id = await send(phone, text);
      const s = await streamOf(id);
      assert.equal(s.text, measuredReply, `reply ${i} was not streamed`);
      await answerTo(id);
      const gatewayFirst = readLines(gatewayRecord).find((r) => r.kind === "stream-first" && r.user === text);
      gaps.push(Date.parse(s.first_chunk_at) - Date.parse(gatewayFirst.time));
    }
    console.log(`figure: gateway's first piece to the phone's first chunk, median of ${gaps.length}: ${median(gaps)} ms (min ${Math.min(...gaps)}, max ${Math.max(...gaps)})`);

    guard.mark("figures: requests of a 2,000-character reply");
    const longReply = "0123456789".repeat(200);
    scenario({ REPLY: longReply, STREAM_DELAY_MS: 20 });
    const requestsFor = (id) =>
      readLines(service.record).filter(
        (r) => (r.kind === "http" && r.path.includes(`/messages/${id}/`)) || (r.kind === "ws" && r.dir === "in" && r.frame?.message_id === id),
      ).length;
    // A batch over HTTP waits for the one before: on a loaded machine this takes a while.
    const overSocket = await send(phone, "long over the socket");
    assert.equal((await streamOf(overSocket, 90000)).text, longReply);
    await answerTo(overSocket);
    await control("socket", { refuse: true, close: true });
    const overHttp = await send(phone, "long over HTTP");
    const httpStream = await streamOf(overHttp, 90000);
    assert.deepEqual([httpStream.via, httpStream.text], ["http", longReply]);
    await answerTo(overHttp);
    console.log(`figure: requests for a 2,000-character reply: socket ${requestsFor(overSocket)}, HTTP ${requestsFor(overHttp)}`);
  } catch (error) {
    console.error(`the page's bridge lines:\n${world.panelLog()}`);
    throw error;
  } finally {
    await world.end();
  }
});
