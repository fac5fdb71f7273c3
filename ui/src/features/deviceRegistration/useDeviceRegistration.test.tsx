import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAppStore } from "../../store/appStore";
import { installMockHost } from "../../test/mockHost";
import { fakeDeviceWorld, memoryStorage } from "./fakeDevices";
import { announceAccount } from "../account/accountSession";
import { REGISTERED_SERVICES_KEY, REGISTRATIONS_OWNER_KEY, claimRegistrations } from "./registrations";
import { HEARTBEAT_INTERVAL_MS, MOUNT_SYNC_DELAYS_MS, STALE_RESYNC_MS, useDeviceRegistration } from "./useDeviceRegistration";

const LAST_MOUNT_SYNC_MS = MOUNT_SYNC_DELAYS_MS[MOUNT_SYNC_DELAYS_MS.length - 1];

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe("useDeviceRegistration", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    installMockHost({
      list_containers: () => [],
      get_gateway_status: () => ({ running: true, native_running: true, port: 18789 }),
    });
    useAppStore.setState({ gatewayStatus: { running: true, native_running: true, port: 18789 } as never, containers: [] });
  });
  afterEach(() => vi.useRealTimers());

  it("registers at mount, re-registers after a stale heartbeat, and goes offline at unmount", async () => {
    const world = fakeDeviceWorld([], memoryStorage());
    const { result, unmount } = renderHook(() => useDeviceRegistration({ deps: world.deps, isPortAlive: async () => false }));
    await act(flush);
    expect(result.current.registrations.map((r) => r.deviceId)).toEqual(["new-1"]);
    expect(world.deps.storage.getItem(REGISTERED_SERVICES_KEY)).toContain("new-1");

    // The mount's later runs (5, 15, 30 s) find the device and keep it.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(LAST_MOUNT_SYNC_MS);
    });
    expect(result.current.registrations.map((r) => r.deviceId)).toEqual(["new-1"]);
    world.devices = [];
    world.heartbeatErrors = { "new-1": "Device not found" };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS - LAST_MOUNT_SYNC_MS);
    });
    expect(world.lines).toContain("warn Clearing stale device registrations and re-syncing...");
    expect(result.current.registrations).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STALE_RESYNC_MS);
    });
    expect(result.current.registrations.map((r) => r.deviceId)).toEqual(["new-2"]);

    world.calls.length = 0;
    unmount();
    await flush();
    expect(world.calls).toEqual(["heartbeat new-2 offline"]);
  });

  it("asks for an unlock when the wallet key is not in memory", async () => {
    const world = fakeDeviceWorld();
    world.sessionKey = null;
    const { result } = renderHook(() => useDeviceRegistration({ deps: world.deps, isPortAlive: async () => false }));
    await act(flush);
    expect(result.current.needsUnlock).toBe(true);
    act(() => result.current.clearNeedsUnlock());
    expect(result.current.needsUnlock).toBe(false);
  });

  it("drops the registrations of an earlier account when another signs in, and registers afresh", async () => {
    act(() => announceAccount("0x1111111111111111111111111111111111111111"));
    const world = fakeDeviceWorld([], memoryStorage());
    const { result } = renderHook(() => useDeviceRegistration({ deps: world.deps, isPortAlive: async () => false }));
    await act(flush);
    expect(result.current.registrations.map((r) => r.deviceId)).toEqual(["new-1"]);
    // The same account again (an expiry and a new sign-in) keeps its devices.
    act(() => announceAccount(null));
    act(() => announceAccount("0x1111111111111111111111111111111111111111"));
    await act(flush);
    expect(result.current.registrations.map((r) => r.deviceId)).toContain("new-1");
    act(() => announceAccount("0x2222222222222222222222222222222222222222"));
    await act(flush);
    expect(world.lines).toContain("info Another account signed in; its registrations start afresh");
    expect(result.current.registrations.map((r) => r.deviceId)).not.toContain("new-1");
    expect(world.deps.storage.getItem(REGISTRATIONS_OWNER_KEY)).toBe("0x2222222222222222222222222222222222222222");
  });
});

describe("claimRegistrations", () => {
  it.each<[string, string | null, string | null, boolean]>([
    ["no owner known: kept", null, "0xAA", false],
    ["the same owner, any case: kept", "0xaa", "0xAA", false],
    ["another owner: dropped", "0xaa", "0xBB", true],
    ["signed out: nothing changes", "0xaa", null, false],
  ])("%s", (_, owner, address, dropped) => {
    const storage = memoryStorage();
    if (owner) storage.setItem(REGISTRATIONS_OWNER_KEY, owner);
    expect(claimRegistrations(storage, address)).toBe(dropped);
    expect(storage.getItem(REGISTRATIONS_OWNER_KEY)).toBe(address ? address.toLowerCase() : owner);
  });
});
