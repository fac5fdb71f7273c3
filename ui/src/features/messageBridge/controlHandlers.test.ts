import { describe, expect, it } from "vitest";
import { fakeWorld, template } from "../employees/fakeEmployeeWorld";
import { DEVICE_ID_KEY, readLocalEmployees } from "../employees/localEmployees";
import { MessageBridge, type BridgeDeps } from "./bridge";
import { controlHandler } from "./controlHandlers";
import type { ControlKind, InboxMessage } from "./inbound";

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
