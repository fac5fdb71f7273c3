import { renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { listenBackendLog } from "../../lib/logger/logger";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";
import { useStartOnMainPage } from "./useStartOnMainPage";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "log").mockImplementation(() => {});
});

it("starts the gateway only once the native log is heard", async () => {
  const host = installMockHost({ start_gateway: () => "started", get_gateway_status: () => null });
  let heard!: () => void;
  const listen = window.__KESTRUN_HOST__!.listen;
  window.__KESTRUN_HOST__!.listen = (event, handler) =>
    new Promise((resolve) => {
      heard = () => resolve(listen(event, handler));
    });
  void listenBackendLog();
  renderHook(() => useStartOnMainPage(true));
  await new Promise((r) => setTimeout(r, 10));
  expect(host.callsOf("start_gateway")).toEqual([]);

  heard();
  await vi.waitFor(() => expect(host.callsOf("start_gateway")).toHaveLength(1));
  expect(host.listenerCount("backend-log")).toBe(1);
});

it("leaves a failed start to the store's report, with no promise left rejected", async () => {
  installMockHost({
    start_gateway: () => {
      throw "Gateway exited (code 1)";
    },
    get_gateway_status: () => null,
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  const unhandled = vi.fn();
  process.on("unhandledRejection", unhandled);
  try {
    renderHook(() => useStartOnMainPage(true));
    await vi.waitFor(() => expect(useAppStore.getState().gatewayFailure).not.toBeNull());
    await new Promise((r) => setTimeout(r, 10));
    expect(unhandled).not.toHaveBeenCalled();
  } finally {
    process.off("unhandledRejection", unhandled);
  }
});
