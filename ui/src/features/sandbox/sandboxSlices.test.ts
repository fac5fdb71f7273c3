import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe("follow-up delays", () => {
  const cases: Array<[string, (s: ReturnType<typeof useAppStore.getState>) => Promise<unknown>, string, number]> = [
    ["startContainer", (s) => s.startContainer("c1"), "start_container", 1000],
    ["stopContainer", (s) => s.stopContainer("c1"), "stop_container", 1000],
    ["restartContainer", (s) => s.restartContainer("c1"), "restart_container", 2000],
  ];
  it.each(cases)("%s refreshes the list after its delay", async (_name, action, cmd, delay) => {
    vi.useFakeTimers();
    const host = installMockHost({ [cmd]: () => null, list_containers: () => [] });
    await action(useAppStore.getState());
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(host.callsOf("list_containers")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.callsOf("list_containers")).toHaveLength(1);
  });
});

describe("defaults", () => {
  it("passes the defaults of waitForDocker and getContainerLogs", async () => {
    const host = installMockHost({ wait_for_docker: () => false, get_container_logs: () => "log" });
    await useAppStore.getState().waitForDocker();
    await expect(useAppStore.getState().getContainerLogs("c1")).resolves.toBe("log");
    expect(host.callsOf("wait_for_docker")).toEqual([{ timeoutSecs: 60 }]);
    expect(host.callsOf("get_container_logs")).toEqual([{ id: "c1", lines: 200 }]);
  });
});
