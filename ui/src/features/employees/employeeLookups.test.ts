import { describe, expect, it } from "vitest";
import { employeeSessionKey, gatewayForDevice, inboxDeviceIds } from "./employeeLookups";
import { employee } from "./fakeEmployeeWorld";
import { DEVICE_ID_KEY, LOCAL_EMPLOYEES_KEY, storeLocalEmployees } from "./localEmployees";

describe("employee lookups", () => {
  it("serves the panel's device, its other registrations, then the cached employees, each once", () => {
    storeLocalEmployees([employee("dev-e1", "sales"), employee("own", "x"), employee("dev-e2", "writer")]);
    expect(inboxDeviceIds("own", ["reg-2", "own", "reg-3"])).toEqual(["own", "reg-2", "reg-3", "dev-e1", "dev-e2"]);
    expect(inboxDeviceIds(null, [])).toEqual(["dev-e1", "own", "dev-e2"]);
  });

  it.each([
    { cached: "not json", ids: [] },
    { cached: '{"device_id":"x"}', ids: [] },
    { cached: null, ids: [] },
  ])("an unreadable cache ($cached) serves no employee", ({ cached, ids }) => {
    if (cached !== null) localStorage.setItem(LOCAL_EMPLOYEES_KEY, cached);
    expect(inboxDeviceIds(null, [])).toEqual(ids);
  });

  it.each([
    { wallet: "0xAbCdEf0123456789", key: "agent:sales:wallet-0xabcdef01" },
    { wallet: null, key: "agent:sales:wallet-main" },
    { wallet: "", key: "agent:sales:wallet-main" },
  ])("session key with wallet $wallet", ({ wallet, key }) => {
    expect(employeeSessionKey("sales", wallet)).toBe(key);
  });

  it("an employee device is served by the gateway of the panel's registration", () => {
    localStorage.setItem(DEVICE_ID_KEY, "own");
    storeLocalEmployees([employee("dev-e1", "sales")]);
    const gateways: Record<string, { port: number }> = { own: { port: 18789 }, "reg-2": { port: 18800 } };
    const gatewayOf = (id: string) => gateways[id];
    expect(gatewayForDevice("dev-e1", gatewayOf)).toEqual({ port: 18789 });
    expect(gatewayForDevice("reg-2", gatewayOf)).toEqual({ port: 18800 });
    localStorage.removeItem(DEVICE_ID_KEY);
    expect(gatewayForDevice("dev-e1", gatewayOf)).toBeUndefined();
  });
});
