import { beforeEach, describe, expect, it } from "vitest";
import { announceAccount } from "../account/accountSession";
import { ACCOUNT_A, ACCOUNT_B } from "../employees/fakeEmployeeWorld";
import { REGISTERED_SERVICES_KEY, REGISTRATIONS_OWNER_KEY } from "../deviceRegistration/registrations";
import type { Registration } from "../deviceRegistration/types";
import { DEVICE_ID_KEY, LOCAL_EMPLOYEES_KEY } from "../employees/localEmployees";
import { bridgeInboxDeviceIds, gatewayEndpointFor, primaryDeviceId, sessionKeyForMessage } from "./routing";

const reg = (deviceId: string, status: Registration["status"], port: number, gatewayToken?: string): Registration => ({
  drumvaleId: deviceId, deviceId, name: deviceId, status, port, ...(gatewayToken ? { gatewayToken } : {}),
});
const ownerA = ACCOUNT_A.toLowerCase();
const employees = [{ device_id: "emp", agent_id: "writer", owner: ownerA }, { device_id: "emp-main", agent_id: "main", owner: ownerA }];

describe("routing", () => {
  beforeEach(() => {
    localStorage.clear();
    announceAccount(ACCOUNT_A);
    localStorage.setItem(LOCAL_EMPLOYEES_KEY, JSON.stringify(employees));
  });

  it("listens for the own device, online registrations and employees, each once", () => {
    localStorage.setItem(DEVICE_ID_KEY, "pc");
    localStorage.setItem(REGISTERED_SERVICES_KEY, JSON.stringify([reg("pc", "online", 1), reg("box", "online", 2), reg("off", "offline", 3)]));
    expect(bridgeInboxDeviceIds()).toEqual(["pc", "box", "emp", "emp-main"]);
  });

  it("listens for nothing of another account: its registrations before they are claimed, its employees", () => {
    localStorage.setItem(DEVICE_ID_KEY, "pc");
    localStorage.setItem(REGISTERED_SERVICES_KEY, JSON.stringify([reg("pc", "online", 1)]));
    localStorage.setItem(REGISTRATIONS_OWNER_KEY, ACCOUNT_A.toLowerCase());
    const mainOfB = { device_id: "emp-main", agent_id: "main", owner: ACCOUNT_B.toLowerCase() };
    // An employee whose owner nobody recorded is served to no account.
    const unowned = { device_id: "emp-x", agent_id: "x" };
    localStorage.setItem(LOCAL_EMPLOYEES_KEY, JSON.stringify([employees[0], mainOfB, unowned]));
    expect(bridgeInboxDeviceIds()).toEqual(["pc", "emp"]);
    announceAccount(ACCOUNT_B);
    expect(bridgeInboxDeviceIds()).toEqual([]);
    // The new account has claimed the registrations: the first one's employee stays unheard.
    localStorage.setItem(REGISTRATIONS_OWNER_KEY, ACCOUNT_B.toLowerCase());
    expect(bridgeInboxDeviceIds()).toEqual(["pc", "emp-main"]);
  });

  it.each([
    ["the own device id", "pc", [reg("a", "online", 1)], "pc"],
    ["the first online registration", null, [reg("a", "offline", 1), reg("b", "online", 2)], "b"],
    ["the first registration", null, [reg("a", "offline", 1)], "a"],
    ["none", null, [], null],
  ])("primary device: %s", (_n, own, list, expected) => {
    if (own) localStorage.setItem(DEVICE_ID_KEY, own);
    expect(primaryDeviceId(list)).toBe(expected);
  });

  it("an employee is served by the panel's gateway; others by their own or the default", () => {
    localStorage.setItem(DEVICE_ID_KEY, "pc");
    const list = [reg("pc", "online", 18800, "tok"), reg("box", "online", 0)];
    expect(gatewayEndpointFor("emp", list)).toEqual({ port: 18800, token: "tok" });
    expect(gatewayEndpointFor("box", list)).toEqual({ port: 18789 });
    expect(gatewayEndpointFor("stranger", list)).toEqual({ port: 18789 });
  });

  it.each([
    ["an employee's device", "phone", "emp", "0xABCDEF1234567", "agent:writer:wallet-0xabcdef12"],
    ["the main employee counts as the panel", "phone", "emp-main", null, "agent:main:kestrun:direct:phone"],
    ["a known sender", "phone", "pc", null, "agent:main:kestrun:direct:phone"],
    ["no sender, no wallet", null, "pc", null, "wallet-main"],
  ])("session key: %s", (_n, from, on, wallet, key) => {
    expect(sessionKeyForMessage(from, on, wallet)).toBe(key);
  });
});
