import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "error").mockImplementation(() => {});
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
