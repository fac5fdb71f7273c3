import { render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gatewayStatus } from "../../test/gatewayStatus";
import { installMockHost, type MockHost } from "../../test/mockHost";
import { useAppStore, type GatewayStatus } from "../../store/appStore";
import { useStatusPoll } from "../main/pageEffects";
import { EXHAUSTED_TEXT } from "./autoRestart";
import type { GatewayStatusEvent } from "./gatewayCommands";
import { setActiveStreamsProbe, useGatewayAutoRestart } from "./useGatewayAutoRestart";
import { useGatewayStatusEvents, useGatewayStatusSafetyNet } from "./useGatewayStatusEvents";

const status = (running: boolean, seq?: number): GatewayStatus => gatewayStatus(running, { seq });

const store = () => useAppStore.getState();

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  setActiveStreamsProbe(() => false);
  vi.useRealTimers();
});

// A status read the test answers when it likes: the answer of a poll that was slow.
function slowStatus() {
  const pending: Array<(s: GatewayStatus) => void> = [];
  const host = installMockHost({ get_gateway_status: () => new Promise<GatewayStatus>((resolve) => pending.push(resolve)) });
  return { host, answer: (s: GatewayStatus) => pending.shift()!(s) };
}

describe("the store's gateway state", () => {
  it.each<[string, boolean, GatewayStatusEvent, GatewayStatus, boolean]>([
    ["an exit after a poll that saw it run", true, { state: "exited", seq: 4, pid: 9, code: 1 }, status(true, 3), false],
    ["ready after a poll that saw nothing", false, { state: "ready", seq: 7, pid: 9 }, status(false, 6), true],
    ["a stop after a poll that saw it run", true, { state: "stopped", seq: 2, pid: 9, code: null }, status(true, 1), false],
  ])("a poll answer older than an event never overrides it: %s", async (_, before, event, late, expected) => {
    const { answer } = slowStatus();
    useAppStore.setState({ gatewayStatus: status(before), gatewayDesiredState: "running" });
    const poll = store().refreshGatewayStatus();
    store().applyGatewayEvent(event);
    expect(store().gatewayStatus?.running).toBe(expected);
    // The poll's answer, taken before the event, arrives after it: dropped.
    answer(late);
    await poll;
    expect(store().gatewayStatus?.running).toBe(expected);
    // The read the event asked for, taken after it, is applied.
    answer(status(expected, event.seq));
    await vi.waitFor(() => expect(store().gatewayLoading).toBe(false));
    expect(store().gatewayStatus?.running).toBe(expected);
    expect(store().gatewaySeq).toBe(event.seq);
  });

  it("an answer taken after the last event is applied, and an event older than one applied is not", async () => {
    installMockHost({ get_gateway_status: () => status(false, 5) });
    store().applyGatewayEvent({ state: "ready", seq: 5, pid: 1 });
    await store().refreshGatewayStatus();
    expect(store().gatewayStatus?.running).toBe(false);
    store().applyGatewayEvent({ state: "ready", seq: 4, pid: 1 });
    expect(store().gatewayStatus?.running).toBe(false);
    expect(store().gatewaySeq).toBe(5);
  });

  it.each<[string, Partial<ReturnType<typeof store>>, GatewayStatusEvent[], object]>([
    [
      "ready ends a start and clears its failure and the restart count",
      { gatewayStarting: true, gatewayRestart: { attempt: 2, limit: 3, gaveUp: false } },
      [{ state: "ready", seq: 1, pid: 3 }],
      { gatewayStarting: false, gatewayFailure: null, gatewayRestart: null },
    ],
    [
      "an exit while it should run is the failure with its code",
      { gatewayDesiredState: "running" },
      [{ state: "exited", seq: 1, pid: 3, code: 2 }],
      { failure: { kind: "exited", code: 2 } },
    ],
    [
      "an exit of a gateway seen running is a failure and the crash, whatever desired state was read before its start",
      { gatewayDesiredState: "stopped", gatewayStatus: status(true) },
      [{ state: "started", seq: 1, pid: 3 }, { state: "exited", seq: 2, pid: 3, code: null, signal: 9 }],
      { failure: { kind: "exited", code: null, signal: 9 }, gatewayCrash: { kind: "exited", code: null, signal: 9 } },
    ],
    [
      "the restarts keep the first crash; the exit of nothing running or starting is none",
      { gatewayStarting: true, gatewayCrash: { kind: "exited", code: null, signal: 9 } },
      [{ state: "exited", seq: 1, pid: 3, code: 1 }, { state: "exited", seq: 2, pid: 4, code: 2 }],
      { failure: { kind: "exited", code: 1 }, gatewayCrash: { kind: "exited", code: null, signal: 9 } },
    ],
    [
      "the end of a gateway a later start replaced leaves the running one alone",
      { gatewayDesiredState: "running", gatewayStatus: status(true) },
      [
        { state: "started", seq: 1, pid: 3 },
        { state: "started", seq: 2, pid: 4 },
        { state: "ready", seq: 3, pid: 4 },
        { state: "exited", seq: 4, pid: 3, code: 1 },
      ],
      { gatewayFailure: null, gatewayPid: 4, gatewayStatus: expect.objectContaining({ running: true }) },
    ],
    [
      "a stop is no failure",
      { gatewayDesiredState: "stopped" },
      [{ state: "stopped", seq: 1, pid: 3, code: null, signal: 15 }],
      { gatewayFailure: null },
    ],
    [
      "each restart attempt is kept with its limit",
      {},
      [{ state: "restarting", seq: 1, attempt: 1, limit: 3 }, { state: "restarting", seq: 2, attempt: 2, limit: 3 }],
      { gatewayRestart: { attempt: 2, limit: 3, gaveUp: false } },
    ],
    [
      "the give-up keeps the last exit as the reason",
      { gatewayDesiredState: "running" },
      [
        { state: "restarting", seq: 1, attempt: 3, limit: 3 },
        { state: "exited", seq: 2, pid: 3, code: 1 },
        { state: "gave-up", seq: 3, attempts: 3, error: "Gateway exited (code 1)" },
      ],
      { failure: { kind: "exited", code: 1 }, gatewayRestart: { attempt: 3, limit: 3, gaveUp: true } },
    ],
    [
      "a give-up told after a later gateway came up changes nothing",
      { gatewayDesiredState: "running", gatewayStatus: status(false) },
      [
        { state: "exited", seq: 1, pid: 3, code: 1 },
        { state: "started", seq: 2, pid: 4 },
        { state: "ready", seq: 3, pid: 4 },
        { state: "gave-up", seq: 4, attempts: 3, error: "Gateway exited (code 1)" },
      ],
      { gatewayFailure: null, gatewayRestart: null, gatewayStatus: expect.objectContaining({ running: true }) },
    ],
    [
      "the give-up without a reason of its own records its text",
      { gatewayDesiredState: "stopped" },
      [{ state: "gave-up", seq: 1, attempts: 3 }],
      { failure: { kind: "error", text: EXHAUSTED_TEXT } },
    ],
  ])("%s", (_, given, events, expected) => {
    installMockHost({ get_gateway_status: () => new Promise(() => {}) });
    useAppStore.setState(given);
    for (const event of events) store().applyGatewayEvent(event);
    const { failure, ...flags } = expected as { failure?: object };
    expect(store()).toMatchObject(flags);
    if (failure) expect(store().gatewayFailure?.reason).toEqual(failure);
  });
});

// The root's gateway hooks and the main page's, as the running page mounts them.
function Root() {
  useGatewayAutoRestart();
  useGatewayStatusEvents();
  useGatewayStatusSafetyNet();
  useStatusPoll();
  return null;
}

describe("one poller", () => {
  const count = (host: MockHost, cmd: string) => host.callsOf(cmd).length;

  it.each<[string, string | undefined, number]>([
    ["every minute by default", undefined, 60_000],
    ["at the handed-over interval", "1000", 1000],
    ["every minute when the setting is no whole number", "soon", 60_000],
  ])("the safety net reads the status at once and %s until unmounted", async (_, setting, every) => {
    vi.useFakeTimers();
    window.__KESTRUN_PAGE_SETTINGS__ = setting === undefined ? undefined : { GATEWAY_STATUS_POLL_MS: setting };
    try {
      const host = installMockHost({ get_gateway_status: () => status(false) });
      const Net = () => {
        useGatewayStatusSafetyNet();
        return null;
      };
      const net = render(<Net />);
      await vi.advanceTimersByTimeAsync(0);
      expect(count(host, "get_gateway_status")).toBe(1);
      await vi.advanceTimersByTimeAsync(every * 3);
      expect(count(host, "get_gateway_status")).toBe(4);
      net.unmount();
      await vi.advanceTimersByTimeAsync(every * 4);
      expect(count(host, "get_gateway_status")).toBe(4);
    } finally {
      delete window.__KESTRUN_PAGE_SETTINGS__;
    }
  });

  it("the main page's poll runs beside the safety net and leaves it the minute when unmounted", async () => {
    vi.useFakeTimers();
    const host = installMockHost({ get_gateway_status: () => status(false) });
    const Net = () => (useGatewayStatusSafetyNet(), null);
    const Page = () => (useStatusPoll(), null);
    render(<Net />);
    const page = render(<Page />);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count(host, "get_gateway_status")).toBe(1 + 4);
    page.unmount();
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(count(host, "get_gateway_status")).toBe(1 + 4 + 5);
  });

  it("on the main page the status is read every 15 s, one read at a time, and no other way", async () => {
    vi.useFakeTimers();
    let running = true;
    let seq = 0;
    const host = installMockHost({
      get_gateway_status: () => status(running, seq),
      get_desired_gateway_state: () => "running",
      is_gateway_port_alive: () => running,
      start_gateway: () => {
        // The native side launches it and tells the page; it answers at once.
        setTimeout(() => host.emit("gateway-status", { state: "ready", seq: ++seq, pid: 2 }), 500);
        return "Gateway starting...";
      },
    });
    render(<Root />);
    await vi.advanceTimersByTimeAsync(0);
    expect(count(host, "get_gateway_status")).toBe(1); // the safety net's first read serves the page too

    // Five minutes of a running gateway: one read every 15 s, the auto-restart asks nothing.
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(count(host, "get_gateway_status")).toBe(1 + 20);

    // It exits: the event says so at once; the auto-restart starts it again from the store.
    running = false;
    host.emit("gateway-status", { state: "exited", seq: ++seq, pid: 1, code: 1 });
    expect(store().gatewayStatus?.running).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.callsOf("start_gateway")).toEqual([{ foreground: false, restartAttempt: 1 }]);
    running = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(store().gatewayStatus?.running).toBe(true);
    expect(store().gatewayStarting).toBe(false);

    const reads = count(host, "get_gateway_status");
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(count(host, "get_gateway_status") - reads).toBeLessThanOrEqual(20 + 5);
    expect(host.callsOf("start_gateway")).toHaveLength(1);
    expect(count(host, "is_gateway_port_alive")).toBe(0);
  });
});
