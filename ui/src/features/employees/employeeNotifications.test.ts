import { describe, expect, it } from "vitest";
import { announceAccount } from "../account/accountSession";
import { handleEmployeeNotification } from "./employeeNotifications";
import { ACCOUNT_A, ACCOUNT_B, employee, fakeWorld, template, type FakeWorld } from "./fakeEmployeeWorld";
import { DEVICE_ID_KEY, LOCAL_EMPLOYEES_KEY, readLocalEmployees, storeLocalEmployees } from "./localEmployees";

function notification(metadata: Record<string, unknown>) {
  return { id: "m1", content: "", metadata: { employee_notification: true, ...metadata }, device_id: "panel-1" };
}

async function handle(world: FakeWorld, metadata: Record<string, unknown>, fromOwnDevice = true) {
  let refreshed = 0;
  await handleEmployeeNotification(notification(metadata), fromOwnDevice, {
    service: world.service,
    commands: world.commands,
    refreshDevices: () => void refreshed++,
    log: world.log,
  });
  return refreshed;
}

const added = { action: "added", template_id: "sales", employee_device_id: "dev-a" };

describe("employee notifications", () => {
  it("adds an employee the service lists under the panel, heartbeats it and refreshes the devices", async () => {
    announceAccount(ACCOUNT_A);
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({
      serverEmployees: { "panel-1": [{ id: "dev-a", hostname: "sales", device_name: "" }] },
      templates: [template("writer"), template("sales", { skills: ["a"] })],
    });
    expect(await handle(world, added)).toBe(1);
    expect(world.calls).toEqual([
      "listDeviceEmployees panel-1",
      "getEmployeeTemplates",
      `add {"deviceId":"dev-a","agentId":"sales","name":"sales name","soulTemplate":"# sales","specialty":"营销","skills":["a"],"owner":"${ACCOUNT_A.toLowerCase()}"}`,
      'heartbeat dev-a {"status":"online"}',
    ]);
    expect(readLocalEmployees().map((e) => e.device_id)).toEqual(["dev-a"]);
    expect(world.lines.at(-1)?.message).toBe("[EmployeeNotification] Added employee, config updated (hot-reload)");
    // The owner is recorded with the employee in the panel's store, not in the page's.
    expect(readLocalEmployees()[0].owner).toBe(ACCOUNT_A.toLowerCase());
  });

  it.each([
    { what: "an unknown template", metadata: added, listed: true, fromOwnDevice: true, known: "writer" },
    { what: "a device the service does not list", metadata: added, listed: false, fromOwnDevice: true, known: "sales" },
    { what: "a sender that is not the account's device", metadata: added, listed: true, fromOwnDevice: false, known: "sales" },
    { what: "a missing device id", metadata: { action: "added", template_id: "sales" }, listed: true, fromOwnDevice: true, known: "sales" },
    { what: "another action", metadata: { ...added, action: "renamed" }, listed: true, fromOwnDevice: true, known: "sales" },
  ])("adds nothing for $what", async ({ metadata, listed, fromOwnDevice, known }) => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    storeLocalEmployees([employee("dev-b", "writer")]);
    const world = fakeWorld({
      serverEmployees: { "panel-1": listed ? [{ id: "dev-a", hostname: "sales", device_name: "" }] : [] },
      templates: [template(known)],
    });
    expect(await handle(world, metadata, fromOwnDevice)).toBe(0);
    expect(world.calls.filter((c) => c.startsWith("add") || c.startsWith("heartbeat"))).toEqual([]);
    expect(localStorage.getItem(LOCAL_EMPLOYEES_KEY)).toBe(JSON.stringify([employee("dev-b", "writer")]));
  });

  it("removes by the cached device when the template id is missing, storing the list even when empty", async () => {
    announceAccount(ACCOUNT_A);
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A)] });
    storeLocalEmployees(world.local);
    expect(await handle(world, { action: "removed", employee_device_id: "dev-a" })).toBe(1);
    expect(world.calls).toEqual(["listDeviceEmployees panel-1", `remove sales ${ACCOUNT_A.toLowerCase()}`]);
    expect(localStorage.getItem(LOCAL_EMPLOYEES_KEY)).toBe("[]");
    expect(world.lines.at(-1)?.message).toBe("[EmployeeNotification] Removed employee, config updated (hot-reload)");
  });

  it.each([
    { what: "the service still lists the device", listed: true, listingError: undefined, fromOwnDevice: true, owner: ACCOUNT_B },
    { what: "the listing fails", listed: false, listingError: "Route not found", fromOwnDevice: true, owner: ACCOUNT_B },
    { what: "a foreign sender", listed: false, listingError: undefined, fromOwnDevice: false, owner: ACCOUNT_B },
    // Signed in is B: the local employee of that agent id is A's, not B's to remove.
    { what: "it is another account's", listed: false, listingError: undefined, fromOwnDevice: true, owner: ACCOUNT_A },
    // Nobody recorded its owner (another browser's storage held it): B's pass may not judge it.
    { what: "its owner is unknown", listed: false, listingError: undefined, fromOwnDevice: true, owner: undefined },
  ])("keeps the employee when $what", async ({ listed, listingError, fromOwnDevice, owner }) => {
    announceAccount(ACCOUNT_B);
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({
      local: [employee("dev-a", "sales", owner)],
      serverEmployees: { "panel-1": listed ? [{ id: "dev-a", hostname: "sales", device_name: "" }] : [] },
    });
    storeLocalEmployees(world.local);
    world.listingError = listingError;
    await handle(world, { action: "removed", template_id: "sales", employee_device_id: "dev-a" }, fromOwnDevice);
    expect(world.local).toHaveLength(1);
  });

  // The page's cache decides nothing: with it empty (another browser's storage, the other
  // of window and browser mode), the removal still names the account signed in, and the
  // panel, which recorded the owner, refuses it for another account's employee.
  it.each([
    { what: "another account's", owner: ACCOUNT_A },
    { what: "of no recorded owner", owner: undefined },
  ])("names the signed-in account, so an employee $what stays with an empty cache", async ({ owner }) => {
    announceAccount(ACCOUNT_B);
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    localStorage.removeItem(LOCAL_EMPLOYEES_KEY);
    const world = fakeWorld({ local: [employee("dev-a", "sales", owner)], serverEmployees: { "panel-1": [] } });
    await handle(world, { action: "removed", template_id: "sales", employee_device_id: "dev-a" });
    expect(world.calls).toEqual(["listDeviceEmployees panel-1", `remove sales ${ACCOUNT_B.toLowerCase()}`]);
    expect(world.local).toEqual([employee("dev-a", "sales", owner)]);
    expect(world.lines.at(-1)).toEqual({ level: "error", message: "[EmployeeNotification] Failed to handle notification" });
  });

  it("removes nothing while no account is signed in", async () => {
    announceAccount(null);
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A)] });
    await handle(world, { action: "removed", template_id: "sales", employee_device_id: "dev-a" });
    expect(world.calls).toEqual([]);
    expect(world.local).toHaveLength(1);
  });

  it("without an agent id it only logs", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld();
    await handle(world, { action: "removed", employee_device_id: "dev-z" });
    expect(world.calls).toEqual([]);
    expect(world.lines.at(-1)).toEqual({ level: "warn", message: "[EmployeeNotification] Cannot determine agentId for removal" });
  });

  it("logs a failing step", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({ serverEmployees: { "panel-1": [{ id: "dev-a", hostname: "sales", device_name: "" }] } });
    world.service.getEmployeeTemplates = async () => {
      throw new Error("Request failed");
    };
    await handle(world, added);
    expect(world.lines.at(-1)).toEqual({ level: "error", message: "[EmployeeNotification] Failed to handle notification" });
  });
});
