// End to end through the loopback transport against the fake service and the fake gateway,
// with the panel's own claim lease (120 s): the tab answering a phone's message is reloaded
// mid-answer, ten times, and then closed mid-answer, ten times, while another tab is open.
// Each time the message is answered within seconds of the reload or the close (far inside a
// quarter of the lease, the pace at which pages ask again for what another holds), once,
// with one task folder. Prints how soon each answer came.
// Usage: node bridge_handover.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { openBridgeTabs, startBridgeWorld, until } from "./bridgeSupport.mjs";
import { writeScenario } from "./support.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const eth = createRequire(import.meta.url)(join(fakesDir, "fake-service", "ethsig.js"));
const PASSWORD = "e2e password 12";
const TRIES = Number(process.env.KESTRUN_HANDOVER_TRIES || 10);
// "Within seconds": a reload, the release it sends, the other page's claim and the reply.
// Without the hand-over the message waits for the next round of asking (30 s) or the lease.
const HANDED_ON_WITHIN_MS = 10000;

test("a page reloaded or closed mid-answer hands its message on at once", async () => {
  let scenarioFile;
  const world = await startBridgeWorld({
    panel,
    scratchRoot,
    fakesDir,
    limitMs: 590000,
    panelEnv: (dir) => {
      scenarioFile = join(dir, "gateway-scenario.json");
      writeFileSync(scenarioFile, "{}");
      return { FAKE_GW_SCENARIO_FILE: scenarioFile };
    },
  });
  const { guard } = world;
  const scenario = (switches) => writeScenario(scenarioFile, switches);
  try {
    guard.mark("the account, the bot online, two pages");
    const tabs = await openBridgeTabs(world, { eth, password: PASSWORD, phoneNames: ["Ann's phone"] });
    const { phones, forwardedBy, send, received, countOf, foldersOf, chats } = tabs;
    const pages = new Map([["page 1", tabs.first]]);
    pages.set("page 2", await tabs.openPage("page 2"));
    let opened = 2;
    const reply = "Answered once, after its page went away.";
    const took = { reload: [], close: [] };

    // A message held at the gateway by the page working on it; `away(name, page)` takes that
    // page away. Answers how soon after that the phone had its one answer.
    const handedOn = async (what, away) => {
      scenario({ REPLY: reply, HEADERS_HOLD: 1 });
      const before = chats();
      const id = await send(phones[0], `${what}: a question`);
      await until(`${what}: the message held at the gateway`, () => chats() > before, 30000);
      const holder = forwardedBy.get(id)?.[0];
      assert.ok(pages.has(holder), `${what}: a page forwards it: ${holder}`);
      const gone = Date.now();
      await away(holder, pages.get(holder));
      scenario({ REPLY: reply });
      await until(`${what}: the answer`, async () => countOf(await received(), "response", id) > 0, 150000, 100);
      const after = Date.now() - gone;
      await new Promise((r) => setTimeout(r, 1500));
      const answers = (await received()).filter((e) => e.kind === "response" && e.message_id === id);
      console.log(`${what}: held by ${holder}, taken up by ${forwardedBy.get(id)?.slice(1).join(", ")}; ${answers.length} answer(s) ${after} ms after, ${foldersOf(id).length} task folder(s)`);
      assert.equal(answers.length, 1, `${what}: one answer`);
      assert.equal(answers[0].opened, reply);
      assert.equal(forwardedBy.get(id).length, 2, `${what}: taken up once`);
      assert.equal(foldersOf(id).length, 1, `${what}: the page taking it up works on in the same task folder`);
      assert.ok(after < HANDED_ON_WITHIN_MS, `${what}: answered ${after} ms after, not within ${HANDED_ON_WITHIN_MS} ms`);
      return after;
    };

    for (let i = 1; i <= TRIES; ++i) {
      guard.mark(`reload ${i}`);
      let rejoin;
      took.reload.push(
        await handedOn(`reload ${i}`, async (name, page) => {
          const before = tabs.socketsOpen();
          await page.reload();
          // Once answered, the reloaded page joins in again (its socket, its key).
          rejoin = () => tabs.rejoin(page, name, before);
        }),
      );
      await rejoin();
    }
    for (let i = 1; i <= TRIES; ++i) {
      guard.mark(`close ${i}`);
      took.close.push(
        await handedOn(`close ${i}`, async (name, page) => {
          pages.delete(name);
          await page.close();
        }),
      );
      const name = `page ${++opened}`;
      pages.set(name, await tabs.openPage(name));
    }
    const spread = (ms) => {
      const sorted = [...ms].sort((a, b) => a - b);
      return `median ${sorted[Math.floor(sorted.length / 2)]} ms (${sorted[0]}-${sorted.at(-1)})`;
    };
    console.log(`handed on after a reload: ${spread(took.reload)}; after a close: ${spread(took.close)}`);
    guard.done();
  } catch (error) {
    console.log(world.panelLog(120));
    throw error;
  } finally {
    await world.end();
  }
});
