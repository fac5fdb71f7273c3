// End to end through the loopback transport against the fake service and the fake gateway:
// a page signed in registers the running native gateway as a device (its signature checked
// by the service), polls every 5 s while the device socket is refused and subscribes once
// it is let in; a phone of the account asks for its conversation and gets it sealed for
// it, another account's phone is refused; the account's phones become the gateway's
// routing targets; the employee the service lists under the panel's device is recovered
// into employees.json by the employee sync.
// Usage: node bridge_devices.e2e.mjs <kestrun-panel> <scratch root> <fakes dir>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";
import { createAccount, readLines, registrationOf, startBridgeWorld, until } from "./bridgeSupport.mjs";

const [panel, scratchRoot, fakesDir] = process.argv.slice(2);
const serviceDir = join(fakesDir, "fake-service");
const eth = createRequire(import.meta.url)(join(serviceDir, "ethsig.js"));
const PASSWORD = "e2e password 1";

test("the message bridge registers, subscribes, answers phones and recovers employees", async () => {
  const world = await startBridgeWorld({ panel, scratchRoot, fakesDir, limitMs: 230000 });
  const { env, home, service, control, server, browser, guard } = world;
  try {
    const page = await browser.newPage();
    await control("socket", { refuse: true });
    await control("templates", { templates: [{ id: "sales", name: "Sales", soul_template: "# Sales", specialty: "营销", skills: null }] });
    await page.goto(server.url);

    guard.mark("create the account");
    const address = await createAccount(page, eth, PASSWORD, (a) =>
      control("employees", { wallet_address: a, employees: [{ template_id: "sales", device_name: "Ann" }] }));

    guard.mark("registration of the native gateway");
    const serviceRecord = () => readLines(service.record);
    const register = await registrationOf(service.record);
    const panelId = register.body.id;
    const registered = (await control("devices")).devices.find((d) => d.id === panelId);
    assert.deepEqual([registered.device_name, registered.device_type, registered.bot_id], ["Drumvale Native", "desktop", "native"]);
    assert.equal(registered.owner, address.toLowerCase());
    await until("drumvale_device_id", async () => (await page.evaluate(() => localStorage.getItem("drumvale_device_id"))) === panelId);

    guard.mark("polling while the socket is refused");
    const pollsOf = () =>
      serviceRecord().filter((r) => r.kind === "http" && r.method === "GET" && r.path.endsWith(`/devices/${panelId}/messages/pending`));
    const registeredAt = Date.now();
    const polls = await until("three polls", () => {
      const recent = pollsOf().filter((r) => Date.parse(r.time) > registeredAt);
      return recent.length >= 3 && recent;
    }, 40000);
    const gaps = polls.slice(1).map((p, i) => Date.parse(p.time) - Date.parse(polls[i].time));
    for (const gap of gaps) assert.ok(gap > 4000 && gap < 7500, `poll gaps ${gaps}`);
    assert.ok(serviceRecord().some((r) => r.kind === "ws-open"), "the socket was tried");

    guard.mark("the socket let in");
    await control("socket", { refuse: false });
    const subscribe = await until("a subscribe frame", () =>
      serviceRecord().find((r) => r.kind === "ws" && r.dir === "in" && r.frame?.type === "subscribe"), 40000);
    assert.ok(subscribe.frame.payload.device_ids.includes(panelId), JSON.stringify(subscribe.frame));
    // The panel's log names the socket's address with the token hidden.
    const token = await page.evaluate(() => localStorage.getItem("drumvale_auth_token"));
    const panelLog = readFileSync(join(env.TMPDIR, `kestrun-${process.getuid()}`, "panel-debug.log"), "utf8");
    assert.match(panelLog, /\[WS\] Connecting to ws:\/\/127\.0\.0\.1:\d+\/api\/v1\/devices\/ws\?token=\*\*\*/);
    assert.ok(!panelLog.includes(token));

    guard.mark("sync requests of the account's phone and of a stranger's");
    const phone = await control("phones", { wallet_address: address, device_name: "Ann's phone" });
    const stranger = await control("phones", { wallet_address: eth.createKey().address });
    const entries = [
      { id: "m1", type: "user", content: "第一句", created_at: "2026-12-15T01:00:00.000Z" },
      { id: "m1-response", type: "assistant", content: "answer one", created_at: "2026-12-15T01:00:05.000Z" },
    ];
    const conversation = join(home, ".drumvale/conversations", phone.id);
    mkdirSync(conversation, { recursive: true });
    writeFileSync(join(conversation, "messages.jsonl"), entries.map((e) => `${JSON.stringify(e)}\n`).join(""));
    const syncOf = async (who) => {
      const asked = await control(`phones/${who.id}/sync`, { to: panelId });
      assert.equal(asked.pushed, 1);
      return until(`the sync answer to ${who.id}`, async () =>
        (await control(`phones/${who.id}/received`)).received.find((e) => e.kind === "sync_response" && e.request_id === asked.request_id));
    };
    const mine = await syncOf(phone);
    assert.equal(mine.error, undefined);
    assert.deepEqual(mine.messages.map((m) => [m.id, m.type, m.encrypted, m.opened]), entries.map((e) => [e.id, e.type, true, e.content]));
    assert.ok(mine.messages.every((m) => !m.content.includes(entries[0].content)));
    const theirs = await syncOf(stranger);
    assert.deepEqual([theirs.messages, theirs.has_more, theirs.error], [[], false, "Sync not allowed for this device"]);

    guard.mark("routing targets");
    const configFile = join(home, ".drumvale/drumvale.json");
    const kestrun = await until("the routing targets", () => {
      const channel = existsSync(configFile) && JSON.parse(readFileSync(configFile, "utf8")).channels?.kestrun;
      return channel?.targets?.some((t) => t.deviceId === phone.id) && channel;
    });
    assert.equal(kestrun.senderDeviceId, panelId);
    assert.deepEqual(kestrun.targets.find((t) => t.deviceId === phone.id), { deviceId: phone.id, publicKey: phone.publicKey });
    assert.ok(!kestrun.targets.some((t) => t.deviceId === stranger.id || t.deviceId === panelId));
    guard.mark("after a reload: employee recovery");
    // The employee sync starts with the page: signed in with the device known, it recovers
    // the employees the service lists under the panel's device.
    await page.reload();
    await page.getByTestId("main-page").waitFor({ timeout: 15000 });
    const employeesFile = join(home, ".drumvale/employees.json");
    const employees = await until("employees.json", () => existsSync(employeesFile) && JSON.parse(readFileSync(employeesFile, "utf8")), 40000);
    const listed = (await control("devices")).devices.find((d) => d.device_type === "employee");
    assert.deepEqual(employees.map((e) => [e.device_id ?? e.deviceId, e.agent_id ?? e.agentId, e.name]), [[listed.id, "sales", "Ann"]]);
    await until("local_employees", async () => (await page.evaluate(() => localStorage.getItem("local_employees")))?.includes(listed.id));
  } finally {
    await world.end();
  }
});
