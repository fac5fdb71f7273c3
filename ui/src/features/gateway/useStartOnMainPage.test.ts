import { renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { listenBackendLog } from "../../lib/logger/logger";
import { gatewayStatus } from "../../test/gatewayStatus";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";
import { useStartOnMainPage } from "./useStartOnMainPage";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const settle = () => new Promise((r) => setTimeout(r, 10));

it("starts the gateway only once the native log is heard", async () => {
  const host = installMockHost({ start_gateway: () => "started", get_gateway_status: () => gatewayStatus(false) });
  let heard!: () => void;
  const listen = window.__KESTRUN_HOST__!.listen;
  window.__KESTRUN_HOST__!.listen = (event, handler) =>
    new Promise((resolve) => {
      heard = () => resolve(listen(event, handler));
    });
  void listenBackendLog();
  renderHook(() => useStartOnMainPage(true));
  await settle();
  expect(host.callsOf("start_gateway")).toEqual([]);

  heard();
  await vi.waitFor(() => expect(host.callsOf("start_gateway")).toHaveLength(1));
  expect(host.listenerCount("backend-log")).toBe(1);
});

// A reloaded page, or a panel that started the gateway a moment ago: until the status
// answers, nobody knows whether a gateway runs, and a start then would be a second one.
it.each([
  ["a gateway running gets no start", true, 0],
  ["a gateway not running gets one", false, 1],
])("decides on the first status answer, however late: %s", async (_name, running, starts) => {
  let answer: ((status: unknown) => void) | null = null;
  const host = installMockHost({
    start_gateway: () => "Gateway starting...",
    // The first answer comes when the test says; later ones (the start's follow-up) at once.
    get_gateway_status: () => (answer ? gatewayStatus(running) : new Promise((resolve) => (answer = resolve))),
  });
  renderHook(() => useStartOnMainPage(true));
  await vi.waitFor(() => expect(host.callsOf("get_gateway_status")).toHaveLength(1));
  await settle();
  expect(host.callsOf("start_gateway")).toEqual([]);

  answer!(gatewayStatus(running));
  await settle();
  expect(host.callsOf("start_gateway")).toHaveLength(starts);
});

it("waits for the next status when the first read fails, and starts nothing once the page is left", async () => {
  const host = installMockHost({
    start_gateway: () => "Gateway starting...",
    get_gateway_status: () => {
      throw "the panel did not answer";
    },
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  const page = renderHook(({ main }) => useStartOnMainPage(main), { initialProps: { main: true } });
  await vi.waitFor(() => expect(host.callsOf("get_gateway_status")).toHaveLength(1));
  await settle();
  expect(host.callsOf("start_gateway")).toEqual([]);
  // The page's poll brings one.
  useAppStore.setState({ gatewayStatus: gatewayStatus(false) });
  await settle();
  expect(host.callsOf("start_gateway")).toHaveLength(1);

  useAppStore.setState(useAppStore.getInitialState(), true);
  page.rerender({ main: false });
  page.rerender({ main: true });
  await vi.waitFor(() => expect(host.callsOf("get_gateway_status")).toHaveLength(2));
  page.unmount();
  useAppStore.setState({ gatewayStatus: gatewayStatus(false) });
  await settle();
  expect(host.callsOf("start_gateway")).toHaveLength(1);
});

it("leaves a failed start to the store's report, with no promise left rejected", async () => {
  installMockHost({
    start_gateway: () => {
      throw "Gateway exited (code 1)";
    },
    get_gateway_status: () => gatewayStatus(false),
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  const unhandled = vi.fn();
  process.on("unhandledRejection", unhandled);
  try {
    renderHook(() => useStartOnMainPage(true));
    await vi.waitFor(() => expect(useAppStore.getState().gatewayFailure).not.toBeNull());
    await settle();
    expect(unhandled).not.toHaveBeenCalled();
  } finally {
    process.off("unhandledRejection", unhandled);
  }
});
