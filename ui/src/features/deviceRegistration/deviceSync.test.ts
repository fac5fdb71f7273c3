import { describe, expect, it } from "vitest";
import { heartbeatPass, registerService, syncDrumvales } from "./deviceSync";
import { fakeDeviceWorld, memoryStorage } from "./fakeDevices";
import { DEVICE_ID_KEY, HOSTNAME_KEY, isStaleFailure, loadRegistrations, REGISTERED_SERVICES_KEY, resolveHostName, saveRegistrations } from "./registrations";
import { runningAgents } from "./runningAgents";
import type { Registration, RunningAgent, ServerDevice } from "./types";

const native: RunningAgent = { drumvaleId: "native", name: "Drumvale Native", port: 18789, container: false };
const box = (id: string, name = "b"): RunningAgent => ({ drumvaleId: id, name: `Drumvale [${name}]`, port: 18791, container: true, gatewayToken: `tok-${id}` });
const reg = (drumvaleId: string, deviceId: string, name: string, status: Registration["status"] = "online"): Registration => ({
  drumvaleId, deviceId, name, status, port: 18789,
});
const dev = (id: string, name: string, hostname: string, extra: Partial<ServerDevice> = {}): ServerDevice => ({
  id, device_name: name, device_type: "desktop", hostname, status: "online", encryption_public_key: "box-pk", ...extra,
});

describe("syncDrumvales", () => {
  const cases: Array<{
    name: string;
    devices: ServerDevice[];
    agents: RunningAgent[];
    cached: Registration[];
    heartbeatErrors?: Record<string, string>;
    list: Array<[string, string, string]>;
    calls: string[];
    line?: string;
  }> = [
    {
      name: "fresh: registers the native gateway with the signed text",
      devices: [], agents: [native], cached: [],
      list: [["native", "new-1", "online"]],
      calls: ["register Drumvale Native host-a sig=signed(Register device: Drumvale Native|desktop|0xpub)"],
    },
    {
      name: "cached: one online heartbeat, nothing registered",
      devices: [dev("d1", "Drumvale Native", "host-a")], agents: [native], cached: [reg("native", "d1", "Drumvale Native", "offline")],
      list: [["native", "d1", "online"]], calls: ["heartbeat d1 online"],
    },
    {
      name: "cache from another host: discarded, this host's device reused",
      devices: [dev("far", "Drumvale Native", "host-b"), dev("mine", "Drumvale Native", "host-a")],
      agents: [native], cached: [reg("native", "far", "Drumvale Native")],
      list: [["native", "mine", "online"]], calls: ["heartbeat mine online"],
      line: "warn Hostname mismatch — localStorage from different machine, discarding",
    },
    {
      name: "deleted on the service: registers anew and moves the employees",
      devices: [], agents: [native], cached: [reg("native", "gone", "Drumvale Native")],
      list: [["native", "new-1", "online"]],
      calls: ["register Drumvale Native host-a sig=signed(Register device: Drumvale Native|desktop|0xpub)", "reparent gone -> new-1"],
      line: "info Local device record not found on server, re-registering",
    },
    {
      name: "storage lost: found by host name, type and name",
      devices: [dev("mine", "Drumvale Native", "host-a", { status: "offline" })], agents: [native], cached: [],
      list: [["native", "mine", "online"]], calls: ["heartbeat mine online"],
    },
    {
      name: "heartbeat refused on the cached device: the recovery also refused, registered anew",
      devices: [dev("d1", "Drumvale Native", "host-a")], agents: [native], cached: [reg("native", "d1", "Drumvale Native")],
      heartbeatErrors: { d1: "Not your device" },
      list: [["native", "new-1", "online"]],
      calls: ["heartbeat d1 online", "heartbeat d1 online", "register Drumvale Native host-a sig=signed(Register device: Drumvale Native|desktop|0xpub)"],
      line: "warn Recovery heartbeat rejected, registering new device",
    },
    {
      name: "container replaced: new one registered, old one offline and dropped, no reparent",
      devices: [dev("c-old", "Drumvale [b]", "host-a")], agents: [box("c2", "c")], cached: [reg("c1", "c-old", "Drumvale [b]")],
      list: [["c2", "new-1", "online"]],
      calls: ["register Drumvale [c] host-a sig=signed(Register device: Drumvale [c]|desktop|0xpub)", "heartbeat c-old offline"],
      line: "info Removing stale drumvale registration (replaced by new container)",
    },
    {
      name: "native stopped: kept offline",
      devices: [dev("d1", "Drumvale Native", "host-a")], agents: [box("c1")], cached: [reg("native", "d1", "Drumvale Native")],
      list: [["c1", "new-1", "online"], ["native", "d1", "offline"]],
      calls: ["register Drumvale [b] host-a sig=signed(Register device: Drumvale [b]|desktop|0xpub)", "heartbeat d1 offline"],
    },
    {
      name: "clean-up: only this host's offline duplicates of the agent go; other machines' stay",
      devices: [
        dev("d1", "Drumvale Native", "host-a"),
        dev("dup", "Drumvale Native", "host-a", { status: "offline" }),
        dev("other-host", "Drumvale Native", "host-b", { status: "offline" }),
        dev("other-name", "My laptop", "host-a", { status: "offline" }),
        dev("child", "Drumvale Native", "host-a", { status: "offline", parent_device_id: "d1" }),
      ],
      agents: [native], cached: [reg("native", "d1", "Drumvale Native")],
      list: [["native", "d1", "online"]], calls: ["heartbeat d1 online", "delete dup"],
    },
  ];
  it.each(cases)("$name", async (c) => {
    const world = fakeDeviceWorld(c.devices);
    world.heartbeatErrors = c.heartbeatErrors ?? {};
    const list = await syncDrumvales(world.deps, c.agents, c.cached);
    expect(list?.map((r) => [r.drumvaleId, r.deviceId, r.status])).toEqual(c.list);
    expect(world.calls).toEqual(c.calls);
    if (c.line) expect(world.lines).toContain(c.line);
  });

  it("publishes the panel's box key when the service holds another, and carries the container's token", async () => {
    const world = fakeDeviceWorld([dev("c", "Drumvale [b]", "host-a", { encryption_public_key: "old" })]);
    const list = await syncDrumvales(world.deps, [box("c1")], [reg("c1", "c", "Drumvale [b]")]);
    expect(world.calls).toContain('update c {"encryption_public_key":"box-pk"}');
    expect(list?.[0]).toMatchObject({ gatewayToken: "tok-c1", port: 18791 });
  });

  it("stops without writing when nothing runs or the device list fails", async () => {
    const world = fakeDeviceWorld();
    expect(await syncDrumvales(world.deps, [], [])).toBeNull();
    world.deps.service.getMyDevices = async () => {
      throw new Error("HTTP 500");
    };
    expect(await syncDrumvales(world.deps, [native], [])).toBeNull();
    expect(world.calls).toEqual([]);
  });
});

describe("registerService", () => {
  it("asks for an unlock without the session key and registers nothing", async () => {
    const world = fakeDeviceWorld();
    world.sessionKey = null;
    expect(await registerService(world.deps, native)).toBeNull();
    expect(world.needsUnlock).toBe(true);
    expect(world.lines).toContain("warn No session private key available, wallet unlock required");
    world.sessionKey = "0xkey";
    expect(await registerService(world.deps, native)).toMatchObject({ deviceId: "new-1" });
    expect(world.needsUnlock).toBe(false);
  });
});

describe("stored registrations", () => {
  it("prefers the online native device, keeps tokens out of storage, clears the id when none is online", () => {
    const storage = memoryStorage();
    saveRegistrations(storage, [{ ...reg("c1", "dc", "Drumvale [b]"), gatewayToken: "secret" }, reg("native", "dn", "Drumvale Native")]);
    expect(storage.getItem(DEVICE_ID_KEY)).toBe("dn");
    expect(storage.getItem(REGISTERED_SERVICES_KEY)).not.toContain("secret");
    expect(loadRegistrations(storage).map((r) => r.deviceId)).toEqual(["dc", "dn"]);
    saveRegistrations(storage, [reg("native", "dn", "Drumvale Native", "offline")]);
    expect(storage.getItem(DEVICE_ID_KEY)).toBeNull();
    storage.setItem(REGISTERED_SERVICES_KEY, "{broken");
    expect(loadRegistrations(storage)).toEqual([]);
  });

  it.each([
    ["the host's name", "box-7", {}, "box-7"],
    ["the cached name when the host has none", null, { [HOSTNAME_KEY]: "cached" }, "cached"],
    ["a made name, cached", "", {}, "desktop-iiiiiiii"],
  ])("host name: %s", async (_n, host, init, expected) => {
    const storage = memoryStorage(init);
    expect(await resolveHostName({ hostName: async () => host, storage, random: () => 0.5 })).toBe(expected);
    expect(storage.getItem(HOSTNAME_KEY)).toBe(expected);
  });
});

describe("heartbeat", () => {
  it.each([
    ["Device not found", true],
    ["Not your device", true],
    ["HTTP 404", true],
    ["HTTP 403", true],
    ["HTTP 500", false],
    ["Network error", false],
  ])("failure %s is stale: %s", (text, stale) => {
    expect(isStaleFailure(new Error(text))).toBe(stale);
  });

  it("sends recovering while the gateway is stopped and tries every online device", async () => {
    const world = fakeDeviceWorld();
    world.heartbeatErrors = { a: "Device not found" };
    const stale = await heartbeatPass(world.deps, [reg("native", "a", "n"), reg("c", "b", "c"), reg("x", "off", "x", "offline")], false);
    expect(stale).toBe(true);
    expect(world.calls).toEqual(["heartbeat a recovering", "heartbeat b recovering"]);
  });
});

describe("runningAgents", () => {
  it("lists the native gateway first, then running containers with their port and token", () => {
    const status = { native_running: true, port: 19000 } as never;
    const containers = [
      { id: "c1", name: "one", status: "running", ports: [{ host_port: 18800 }], auth_token: "t" },
      { id: "c2", status: "exited" },
      { id: "c3", status: "running", auth_token: "" },
    ];
    expect(runningAgents(status, containers, false)).toEqual([
      { drumvaleId: "native", name: "Drumvale Native", port: 19000, container: false },
      { drumvaleId: "c1", name: "Drumvale [one]", port: 18800, container: true, gatewayToken: "t" },
      { drumvaleId: "c3", name: "Drumvale [Container]", port: 18791, container: true },
    ]);
    expect(runningAgents(null, [], true)).toEqual([{ drumvaleId: "native", name: "Drumvale Native", port: 18789, container: false }]);
  });
});
