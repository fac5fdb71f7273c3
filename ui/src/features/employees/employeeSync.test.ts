import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { announceAccount } from "../account/accountSession";
import { createEmployeeSync, DEVICE_ID_RETRY_MS, SYNC_INTERVAL_MS } from "./employeeSync";
import { ACCOUNT_A, ACCOUNT_B, employee, fakeWorld, template, type FakeWorld } from "./fakeEmployeeWorld";
import { DEVICE_ID_KEY, EMPLOYEE_OWNERS_KEY, LOCAL_EMPLOYEES_KEY, readLocalEmployees } from "./localEmployees";

const messages = (world: FakeWorld) => world.lines.map((l) => l.message);

function startSync(world: FakeWorld) {
  const sync = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });
  sync.start();
  return sync;
}

describe("employee sync", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    announceAccount(ACCOUNT_A);
  });
  afterEach(() => vi.useRealTimers());

  it("heartbeats every local employee at start and every 120 s, caching the list", async () => {
    const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A), employee("dev-b", "writer", ACCOUNT_A)] });
    const sync = startSync(world);
    await vi.advanceTimersByTimeAsync(0);
    expect(world.calls).toEqual(['heartbeat dev-a {"status":"online"}', 'heartbeat dev-b {"status":"online"}']);
    expect(readLocalEmployees().map((e) => e.agent_id)).toEqual(["sales", "writer"]);

    await vi.advanceTimersByTimeAsync(SYNC_INTERVAL_MS - 1);
    expect(world.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(world.calls).toHaveLength(4);

    sync.stop();
    await vi.advanceTimersByTimeAsync(SYNC_INTERVAL_MS * 3);
    expect(world.calls).toHaveLength(4);
  });

  it("retries after 15 s while the panel has no device id, then recovers what the service lists", async () => {
    const world = fakeWorld({
      serverEmployees: { "panel-1": [{ id: "dev-a", hostname: "sales", device_name: "" }] },
      templates: [template("sales", { skills: ["xlsx-master"] })],
    });
    const sync = startSync(world);
    await vi.advanceTimersByTimeAsync(0);
    expect(messages(world)).toEqual(["[EmployeeRecovery] No drumvale_device_id yet, retrying in 15s..."]);
    expect(world.calls).toEqual([]);

    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    await vi.advanceTimersByTimeAsync(DEVICE_ID_RETRY_MS);
    expect(world.calls).toEqual([
      "listDeviceEmployees panel-1",
      "getEmployeeTemplates",
      `add {"deviceId":"dev-a","agentId":"sales","name":"sales name","soulTemplate":"# sales","specialty":"营销","skills":["xlsx-master"],"owner":"${ACCOUNT_A.toLowerCase()}"}`,
      'heartbeat dev-a {"status":"online"}',
    ]);
    expect(messages(world).slice(1)).toEqual([
      "[EmployeeRecovery] Found 1 orphaned employees on server, recovering...",
      "[EmployeeRecovery] Recovered employee 'sales' (device=dev-a)",
      "[EmployeeRecovery] Recovery complete, 1 employees restored (config hot-reload)",
    ]);
    expect(JSON.parse(localStorage.getItem(LOCAL_EMPLOYEES_KEY)!)).toEqual([
      { device_id: "dev-a", agent_id: "sales", name: "sales name", specialty: "营销", skills: ["xlsx-master"], owner: ACCOUNT_A.toLowerCase() },
    ]);
    sync.stop();
  });

  it("a stop clears a pending 15 s retry", async () => {
    const world = fakeWorld();
    const sync = startSync(world);
    await vi.advanceTimersByTimeAsync(0);
    sync.stop();
    await vi.advanceTimersByTimeAsync(DEVICE_ID_RETRY_MS * 2);
    expect(messages(world)).toHaveLength(1);
  });

  it("recovery skips unknown templates, falls back to the template's name and needs a sign-in", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({
      serverEmployees: {
        "panel-1": [
          { id: "dev-x", hostname: "ghost", device_name: "Ghost" },
          { id: "dev-a", hostname: "sales", device_name: "Ann" },
          { id: "dev-b", hostname: "writer", device_name: "" },
        ],
      },
      templates: [template("sales"), template("writer")],
    });
    world.authenticated = false;
    const sync = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });
    await sync.syncAndHeartbeat();
    expect(world.calls).toEqual([]);

    world.authenticated = true;
    await sync.syncAndHeartbeat();
    expect(world.lines.filter((l) => l.level === "warn").map((l) => l.message)).toEqual([
      "[EmployeeRecovery] Unknown template 'ghost' for employee dev-x, skipping",
    ]);
    expect(world.local.map((e) => [e.device_id, e.agent_id, e.name])).toEqual([
      ["dev-a", "sales", "Ann"],
      ["dev-b", "writer", "writer name"],
    ]);
  });

  it("only one recovery runs at a time", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({ serverEmployees: { "panel-1": [{ id: "dev-a", hostname: "sales", device_name: "" }] } });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const list = world.service.listDeviceEmployees;
    world.service.listDeviceEmployees = async (id) => (await gate, list(id));
    const sync = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });
    const first = sync.syncAndHeartbeat();
    await sync.syncAndHeartbeat();
    release();
    await first;
    expect(world.calls.filter((c) => c.startsWith("listDeviceEmployees"))).toHaveLength(1);
    await sync.syncAndHeartbeat();
    expect(world.calls.filter((c) => c.startsWith("listDeviceEmployees"))).toHaveLength(2);
  });

  describe("removal of an employee whose heartbeat is refused", () => {
    const cases = [
      { refusal: "Device not found", listed: false, listingFails: false, removed: true },
      { refusal: "Not your device", listed: false, listingFails: false, removed: true },
      { refusal: "Route not found", listed: true, listingFails: false, removed: false },
      { refusal: "Device not found", listed: false, listingFails: true, removed: false },
      { refusal: "Internal server error", listed: false, listingFails: false, removed: false },
    ];
    it.each(cases)("$refusal, listed $listed, listing fails $listingFails", async ({ refusal, listed, listingFails, removed }) => {
      localStorage.setItem(DEVICE_ID_KEY, "panel-1");
      const world = fakeWorld({
        local: [employee("dev-a", "sales", ACCOUNT_A)],
        serverEmployees: { "panel-1": listed ? [{ id: "dev-a", hostname: "sales", device_name: "" }] : [] },
      });
      world.heartbeatErrors["dev-a"] = refusal;
      if (listingFails) world.listingError = "Route not found";
      const sync = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });
      await sync.syncAndHeartbeat();
      expect(world.calls.includes(`remove sales ${ACCOUNT_A.toLowerCase()}`)).toBe(removed);
      expect(world.local.length).toBe(removed ? 0 : 1);
      if (removed) {
        expect(messages(world)).toContain(
          "[EmployeeSync] Employee 'sales' device dev-a no longer exists on server, removing locally",
        );
        expect(localStorage.getItem(LOCAL_EMPLOYEES_KEY)).toBe("[]");
      }
    });
  });

  it("a removed employee that the service still lists under the panel is recovered in the same pass", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-1");
    const world = fakeWorld({
      local: [employee("dev-a", "sales", ACCOUNT_A), employee("dev-b", "writer", ACCOUNT_A)],
      serverEmployees: { "panel-1": [{ id: "dev-c", hostname: "sales", device_name: "Ann" }] },
      templates: [template("sales")],
    });
    world.heartbeatErrors["dev-a"] = "Device not found";
    const sync = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });
    await sync.syncAndHeartbeat();
    expect(world.local.map((e) => [e.device_id, e.agent_id])).toEqual([
      ["dev-b", "writer"],
      ["dev-c", "sales"],
    ]);
    expect(readLocalEmployees().map((e) => e.device_id)).toEqual(["dev-b", "dev-c"]);
  });

  it("logs a failed pass and runs the next one as planned", async () => {
    const world = fakeWorld();
    let fail = true;
    const list = world.commands.listLocalEmployees;
    world.commands.listLocalEmployees = async () => {
      if (fail) throw "Failed to parse employees.json: bad";
      return list();
    };
    const sync = startSync(world);
    await vi.advanceTimersByTimeAsync(0);
    expect(world.lines).toEqual([{ level: "error", message: "[EmployeeSync] syncAndHeartbeat failed" }]);
    fail = false;
    world.local.push(employee("dev-a", "sales", ACCOUNT_A));
    await vi.advanceTimersByTimeAsync(SYNC_INTERVAL_MS);
    expect(world.calls).toEqual(['heartbeat dev-a {"status":"online"}']);
    sync.stop();
  });
});

describe("employee sync across accounts", () => {
  beforeEach(() => announceAccount(ACCOUNT_A));
  const heartbeats = (world: FakeWorld) => world.calls.filter((c) => c.startsWith("heartbeat")).map((c) => c.split(" ")[1]);

  it("another account's employees are neither announced with its token nor judged gone by its listing", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-a");
    const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A)], templates: [template("writer")] });
    const sync = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });
    await sync.syncAndHeartbeat();
    expect(heartbeats(world)).toEqual(["dev-a"]);

    // Close Wallet, then another account: its device lists only its own employee.
    announceAccount(null);
    announceAccount(ACCOUNT_B);
    localStorage.setItem(DEVICE_ID_KEY, "panel-b");
    world.serverEmployees["panel-b"] = [{ id: "dev-b", hostname: "writer", device_name: "" }];
    world.heartbeatErrors["dev-a"] = "Not your device";
    world.calls.length = 0;
    await sync.syncAndHeartbeat();
    expect(world.calls.filter((c) => !c.startsWith("add"))).toEqual([
      "listDeviceEmployees panel-b",
      "getEmployeeTemplates",
      'heartbeat dev-b {"status":"online"}',
    ]);
    expect(world.local.map((e) => e.device_id)).toEqual(["dev-a", "dev-b"]);

    // The first account back: its employee is announced again, the other's is not.
    announceAccount(ACCOUNT_A);
    localStorage.setItem(DEVICE_ID_KEY, "panel-a");
    delete world.heartbeatErrors["dev-a"];
    world.calls.length = 0;
    await sync.syncAndHeartbeat();
    expect(heartbeats(world)).toEqual(["dev-a"]);
  });

  it("sends nothing while signed out", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-a");
    announceAccount(null);
    const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A)] });
    await createEmployeeSync({ service: world.service, commands: world.commands, log: world.log }).syncAndHeartbeat();
    expect(world.calls).toEqual([]);
  });

  it("a pass stops where the account changed under it: no later heartbeat, no removal", async () => {
    localStorage.setItem(DEVICE_ID_KEY, "panel-a");
    const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A), employee("dev-b", "writer", ACCOUNT_A)], serverEmployees: { "panel-a": [] } });
    world.heartbeatErrors["dev-a"] = "Device not found";
    const send = world.service.sendDeviceHeartbeat;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    world.service.sendDeviceHeartbeat = async (id, body) => (await gate, send(id, body));
    const pass = createEmployeeSync({ service: world.service, commands: world.commands, log: world.log }).syncAndHeartbeat();
    await Promise.resolve();
    announceAccount(ACCOUNT_B);
    release();
    await pass;
    expect(world.calls).toEqual(['heartbeat dev-a {"status":"online"}']);
    expect(world.local).toHaveLength(2);
  });
});

describe("employees whose owner is unknown", () => {
  beforeEach(() => {
    localStorage.clear();
    announceAccount(ACCOUNT_B);
    localStorage.setItem(DEVICE_ID_KEY, "panel-b");
  });
  const sync = (world: FakeWorld) => createEmployeeSync({ service: world.service, commands: world.commands, log: world.log });

  it("are kept under another account: never heartbeated with its token, never removed by its pass", async () => {
    // Another browser's storage knew dev-a as account A's; this page knows nothing of it.
    const world = fakeWorld({ local: [employee("dev-a", "sales"), employee("dev-b", "writer", ACCOUNT_B)], serverEmployees: { "panel-b": [] } });
    world.heartbeatErrors["dev-a"] = "Not your device";
    await sync(world).syncAndHeartbeat();
    expect(world.calls.filter((c) => !c.startsWith("listDeviceEmployees"))).toEqual(['heartbeat dev-b {"status":"online"}']);
    expect(world.local.map((e) => [e.device_id, e.owner])).toEqual([
      ["dev-a", undefined],
      ["dev-b", ACCOUNT_B.toLowerCase()],
    ]);
  });

  it.each([
    { what: "its service lists the device under the panel's", listed: true, pageOwner: undefined, owner: ACCOUNT_B },
    { what: "this page had confirmed it for the account", listed: false, pageOwner: ACCOUNT_B, owner: ACCOUNT_B },
    { what: "this page had confirmed it for another account", listed: false, pageOwner: ACCOUNT_A, owner: ACCOUNT_A },
  ])("take the owner the account's own answer names: $what", async ({ listed, pageOwner, owner }) => {
    if (pageOwner) localStorage.setItem(EMPLOYEE_OWNERS_KEY, JSON.stringify({ "dev-a": pageOwner.toLowerCase() }));
    const world = fakeWorld({
      local: [employee("dev-a", "sales")],
      serverEmployees: { "panel-b": listed ? [{ id: "dev-a", hostname: "sales", device_name: "" }] : [] },
    });
    await sync(world).syncAndHeartbeat();
    expect(world.calls).toContain(`setOwner dev-a ${owner.toLowerCase()}`);
    expect(world.local[0].owner).toBe(owner.toLowerCase());
    expect(heartbeatsOf(world)).toEqual(owner === ACCOUNT_B ? ["dev-a"] : []);
    // Recorded with the employee, the page's own note is no longer kept.
    expect(readLocalEmployees()[0].owner).toBe(owner.toLowerCase());
    expect(localStorage.getItem(EMPLOYEE_OWNERS_KEY)).toBeNull();
  });
});

function heartbeatsOf(world: FakeWorld): string[] {
  return world.calls.filter((c) => c.startsWith("heartbeat")).map((c) => c.split(" ")[1]);
}
