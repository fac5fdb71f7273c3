// End to end through the loopback transport against the fake service and the fake gateway:
// the message bridge lives in the page. A phone's message sent while no page of the panel is
// open stays pending at the service, and is answered once a page is open again: after its
// wallet key is unlocked, where the credential store cannot give it back (the page leaves
// the sealed message pending meanwhile, rather than take it in unopened and lose it).
// Prints how long after the unlock the answer came.
// Usage: node bridge_pending.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { createAccount, readLines, registrationOf, startBridgeWorld, until } from "./bridgeSupport.mjs";
import { writeScenario } from "./support.mjs";
import { writeFileSync } from "node:fs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const eth = createRequire(import.meta.url)(join(fakesDir, "fake-service", "ethsig.js"));
const PASSWORD = "e2e password 9";

test("a message sent while no page is open is answered once a page is open again", async () => {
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
  const { service, control, server, browser, guard } = world;
  try {
    guard.mark("the account, the bot online, the socket subscribed");
    const page = await browser.newPage();
    await page.goto(server.url);
    const address = await createAccount(page, eth, PASSWORD);
    const panelId = (await registrationOf(service.record)).body.id;
    await page.locator("[data-testid=gateway-state][data-state=online]").waitFor({ timeout: 90000 });
    await until("a subscribe frame", () =>
      readLines(service.record).find((r) => r.kind === "ws" && r.dir === "in" && r.frame?.payload?.device_ids?.includes(panelId)), 40000);
    const phone = await control("phones", { wallet_address: address, device_name: "Ann's phone" });

    guard.mark("the page closed, a message sent");
    await page.close();
    const reply = "Answered after the page came back.";
    writeScenario(scenarioFile, { REPLY: reply });
    const sent = await control(`phones/${phone.id}/send`, { to: panelId, text: "anyone there?" });
    assert.ok(sent.id, JSON.stringify(sent));
    await new Promise((r) => setTimeout(r, 2000));
    const received = async () => (await control(`phones/${phone.id}/received`)).received;
    assert.equal((await received()).filter((e) => e.message_id === sent.id).length, 0, "nothing answers while no page is open");

    guard.mark("a page open again, its wallet key not unlocked yet");
    // Here the credential store is out of reach (no session bus), as in most sessions without
    // a display: the page opens without the wallet key and asks for the password. A sealed
    // message taken now could be neither opened nor answered: it stays pending.
    const opened = Date.now();
    const asked = () =>
      readLines(service.record).filter((r) => r.kind === "http" && r.path.endsWith(`/devices/${panelId}/messages/pending`) && Date.parse(r.time) >= opened);
    const again = await browser.newPage();
    await again.goto(server.url);
    await until("a look at the pending messages", () => asked().length > 0, 60000);
    // The message waits for the key: the page asks for the password.
    await again.getByTestId("unlock-bar").waitFor({ timeout: 10000 });
    assert.equal((await received()).filter((e) => e.message_id === sent.id).length, 0, "nothing said to the phone while locked");

    guard.mark("the wallet unlocked: the answer");
    const unlocked = Date.now();
    await again.getByPlaceholder("Wallet Password").fill(PASSWORD);
    await again.getByRole("button", { name: "Unlock" }).click();
    const answer = await until("the answer", async () => (await received()).find((e) => e.kind === "response" && e.message_id === sent.id), 90000, 250);
    assert.equal(answer.opened, reply);
    console.log(`answered ${Date.now() - unlocked} ms after the unlock (${Date.now() - opened} ms after the page opened); the pending list was asked ${asked().length} times`);
    guard.done();
  } finally {
    await world.end();
  }
});
