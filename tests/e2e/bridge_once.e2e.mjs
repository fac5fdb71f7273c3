// End to end through the loopback transport against the fake service and the fake gateway:
// several pages of one panel (browser tabs), each running its message bridge, hear every
// message of the account's phones. Each message is answered once, by one page, with one
// task folder: two and then three pages hearing twenty messages sent at the same moment and
// one after another, with the panel's own claim lease. Prints what it counted. (A page going
// away mid-answer: bridge_handover.e2e.mjs.)
// Usage: node bridge_once.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { openBridgeTabs, startBridgeWorld, until } from "./bridgeSupport.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const eth = createRequire(import.meta.url)(join(fakesDir, "fake-service", "ethsig.js"));
const PASSWORD = "e2e password 11";

test("one answer per message, however many pages of the panel are open", async () => {
  const world = await startBridgeWorld({ panel, scratchRoot, fakesDir, limitMs: 290000 });
  const { guard } = world;
  try {
    guard.mark("the account, the bot online, the first page subscribed");
    const tabs = await openBridgeTabs(world, { eth, password: PASSWORD, phoneNames: ["Ann's phone", "Bob's phone"] });
    const { phones, forwardedBy, send, received, countOf, foldersOf } = tabs;
    // Waits for an answer to every message, lets late doubles arrive, and counts.
    const takers = new Set();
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
    await tabs.openPage("page 2");
    await answeredOnce("two pages, at the same moment", await twenty("together", true));
    await answeredOnce("two pages, one after another", await twenty("staggered", false));

    guard.mark("three pages, twenty messages at the same moment, then twenty one after another");
    const third = await tabs.openPage("page 3");
    await answeredOnce("three pages, at the same moment", await twenty("three together", true));
    await answeredOnce("three pages, one after another", await twenty("three staggered", false));
    await third.close();
    assert.deepEqual([...takers].sort(), ["page 1", "page 2", "page 3"], "every page took some of the messages");
    guard.done();
  } catch (error) {
    console.log(world.panelLog(120));
    throw error;
  } finally {
    await world.end();
  }
});
