import nacl from "tweetnacl";
import { describe, expect, it } from "vitest";
import { encodeBase64 } from "../account/boxKeys";
import type { ServerDevice } from "../deviceRegistration/types";
import { encryptMessage } from "./boxMessages";
import { fakeWorld, template } from "../employees/fakeEmployeeWorld";
import { DEVICE_ID_KEY, readLocalEmployees } from "../employees/localEmployees";
import { MessageBridge, type BridgeDeps } from "./bridge";
import { controlHandler } from "./controlHandlers";
import type { ControlKind, InboxMessage, ServiceMessage } from "./inbound";

const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };
const message = (metadata: Record<string, unknown>): InboxMessage => ({
  id: "c1", from_device_id: "phone", content: "hi", message_type: "text", metadata, origin: "service",
  receivedOnDeviceId: "panel-1", decryptedContent: "hi", decryptionFailed: false,
});

function setUp() {
  localStorage.setItem(DEVICE_ID_KEY, "panel-1");
  const world = fakeWorld({
    serverEmployees: { "panel-1": [{ id: "dev-a", hostname: "sales", device_name: "" }] },
    templates: [template("sales")],
  });
  const removed: string[] = [];
  const forwarded: InboxMessage[] = [];
  let refreshed = 0;
  const handle = controlHandler({
    service: world.service,
    commands: world.commands,
    primaryDeviceId: () => "panel-1",
    forward: async (m) => void forwarded.push(m),
    remove: (id) => void removed.push(id),
    refreshDevices: () => void refreshed++,
    log: quiet,
  });
  const run = (kind: ControlKind, metadata: Record<string, unknown>, fromOwnDevice: boolean) =>
    handle(kind, message({ [kind]: true, ...metadata }), { fromService: true, fromOwnDevice });
  return { world, removed, forwarded, run, refreshed: () => refreshed };
}

const added = { action: "added", template_id: "sales", employee_device_id: "dev-a" };
const role = { soul_template: "# Ann", specialty: "sales", role_id: "r", role_name: "Ann", tips: "t" };

describe("the control messages' handler", () => {
  it.each([
    { fromOwnDevice: true, employees: ["dev-a"], refreshes: 1 },
    { fromOwnDevice: false, employees: [], refreshes: 0 },
  ])("an employee notification, own device $fromOwnDevice, adds $employees and leaves the inbox", async ({ fromOwnDevice, employees, refreshes }) => {
    const t = setUp();
    await t.run("employee_notification", added, fromOwnDevice);
    expect(readLocalEmployees().map((e) => e.device_id)).toEqual(employees);
    expect([t.removed, t.refreshed()]).toEqual([["c1"], refreshes]);
  });

  it.each([
    { fromOwnDevice: true, writes: 1, updates: 1 },
    { fromOwnDevice: false, writes: 0, updates: 0 },
  ])("a role set-up, own device $fromOwnDevice, goes on as chat without its set-up members", async ({ fromOwnDevice, writes, updates }) => {
    const t = setUp();
    await t.run("role_setup", role, fromOwnDevice);
    expect(t.world.calls.filter((c) => c.startsWith("write")).length).toBe(writes);
    expect(t.world.calls.filter((c) => c.startsWith("updateDevice panel-1")).length).toBe(updates);
    expect(t.forwarded.map((m) => m.metadata)).toEqual([{}]);
    expect(t.removed).toEqual([]);
  });

  it("a cron request is left unhandled and leaves the inbox", async () => {
    const t = setUp();
    await t.run("cron_action", { cron_args: "{}" }, true);
    expect([t.removed, t.world.calls]).toEqual([["c1"], []]);
  });
});

describe("control messages through the bridge", () => {
  const pair = () => {
    const p = nacl.box.keyPair();
    return { publicKey: encodeBase64(p.publicKey), secretKey: encodeBase64(p.secretKey) };
  };
  const panelKeys = pair();
  const phoneKeys = pair();
  const sealedSetUp = (from: string, id: string): ServiceMessage => ({
    id, from_device_id: from, message_type: "text", origin: "service",
    metadata: { role_setup: true, encrypted: true, ...role },
    content: JSON.stringify(encryptMessage("你现在是销售顾问 Ann", panelKeys.publicKey, phoneKeys.secretKey)),
  });

  it("a sealed role set-up from the account's phone reaches the agent as plain text; another account's reaches nothing", async () => {
    const t = setUp();
    const handle = controlHandler({ service: t.world.service, commands: t.world.commands, primaryDeviceId: () => "panel-1", forward: async (m) => void t.forwarded.push(m), remove: () => {}, refreshDevices: () => {}, log: quiet });
    const phone: ServerDevice = { id: "phone", device_type: "mobile", encryption_public_key: phoneKeys.publicKey };
    const bridge = new MessageBridge({
      service: { getMyDevices: async () => ({ devices: [phone] }), getPendingMessages: async () => ({}), respondToMessage: async () => null },
      keyPair: () => panelKeys, deviceIds: () => ["panel-1"], primaryDeviceId: () => "panel-1", panelDeviceId: () => "panel-1",
      sessionKeyOf: (m) => `k:${m.from_device_id}`, readConversation: async () => [], sendFrame: () => true, updateTargets: async () => null,
      handlers: { control: handle }, log: quiet,
    });
    await bridge.fetchKnownDevices();
    await bridge.add(sealedSetUp("phone", "own"), "panel-1");
    await bridge.add({ ...sealedSetUp("phone", "x"), id: "foreign", from_device_id: "other-account-phone" }, "panel-1");
    await new Promise((r) => setTimeout(r, 0));
    expect(t.forwarded.map((m) => [m.id, m.decryptedContent, m.metadata])).toEqual([["own", "你现在是销售顾问 Ann", { encrypted: true }]]);
    expect(t.world.calls.filter((c) => c.startsWith("write")).length).toBe(1);
    expect(bridge.inbox.map((m) => m.id)).toEqual(["own"]);
  });
});

describe("requeue", () => {
  it("a role set-up's chat copy waits in the inbox as text while there is no forward", async () => {
    const deps = {
      service: { getMyDevices: async () => ({ devices: [] }), getPendingMessages: async () => ({}), respondToMessage: async () => null },
      keyPair: () => null, deviceIds: () => [], primaryDeviceId: () => null, panelDeviceId: () => null,
      sessionKeyOf: () => "k", readConversation: async () => [], sendFrame: () => true, updateTargets: async () => null,
      handlers: { control: async () => null }, log: quiet,
    } as BridgeDeps;
    const bridge = new MessageBridge(deps);
    const original = message({ role_setup: true, ...role });
    bridge.inbox = [original];
    bridge.processed.add(original.id);
    bridge.requeue({ ...original, metadata: {} });
    expect(bridge.inbox).toEqual([{ ...original, metadata: {} }]);
    expect(bridge.processed.has(original.id)).toBe(false);
  });
});
