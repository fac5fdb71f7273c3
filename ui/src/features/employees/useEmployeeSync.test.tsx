import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { announceAccount } from "../account/accountSession";
import { SYNC_INTERVAL_MS } from "./employeeSync";
import { ACCOUNT_A, employee, fakeWorld } from "./fakeEmployeeWorld";
import { useEmployeeSync } from "./useEmployeeSync";

beforeEach(() => {
  vi.useFakeTimers();
  announceAccount(ACCOUNT_A);
});
afterEach(() => vi.useRealTimers());

it("syncs on mount, every 120 s while mounted, and stops on unmount", async () => {
  const world = fakeWorld({ local: [employee("dev-a", "sales", ACCOUNT_A)] });
  const { unmount } = renderHook(() => useEmployeeSync(world.service, world.commands));
  await vi.advanceTimersByTimeAsync(0);
  expect(world.calls).toHaveLength(1);
  await vi.advanceTimersByTimeAsync(SYNC_INTERVAL_MS);
  expect(world.calls).toHaveLength(2);
  unmount();
  await vi.advanceTimersByTimeAsync(SYNC_INTERVAL_MS * 2);
  expect(world.calls).toHaveLength(2);
});
