import { beforeEach, describe, expect, it, vi } from "vitest";
import { useAppStore, type GatewayStatus } from "../../store/appStore";
import { installMockHost, type Handler } from "../../test/mockHost";
import { closeWindow } from "./closeWindow";

function host(extra: Record<string, Handler> = {}) {
  return installMockHost({ "plugin:window|destroy": () => null, ...extra });
}

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  for (const level of ["log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe("closeWindow", () => {
  const running = (native: boolean) => ({ running: true, native_running: native }) as GatewayStatus;

  it("leaves a gateway in a container running", async () => {
    const h = host({ stop_gateway: () => null });
    useAppStore.setState({ gatewayStatus: running(false) });
    await closeWindow();
    expect(h.callsOf("stop_gateway")).toEqual([]);
    expect(h.callsOf("plugin:window|destroy")).toHaveLength(1);
  });

  it("closes after a failed or hanging stop", async () => {
    const failing = host({ stop_gateway: () => Promise.reject("Failed to stop") });
    useAppStore.setState({ gatewayStatus: running(true) });
    await closeWindow();
    expect(console.error).toHaveBeenCalledWith("[App] Failed to stop gateway on close:", "Failed to stop");
    expect(failing.callsOf("plugin:window|destroy")).toHaveLength(1);

    vi.useFakeTimers();
    try {
      const hanging = host({ stop_gateway: () => new Promise(() => {}) });
      const closing = closeWindow(8000);
      await vi.advanceTimersByTimeAsync(7999);
      expect(hanging.callsOf("plugin:window|destroy")).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      await closing;
      expect(hanging.callsOf("plugin:window|destroy")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
