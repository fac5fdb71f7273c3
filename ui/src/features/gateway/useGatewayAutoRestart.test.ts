import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";
import { gatewayStatus as status } from "../../test/gatewayStatus";
import { EXHAUSTED_TEXT, type AutoRestartStatus } from "./autoRestart";
import { setActiveStreamsProbe, useGatewayAutoRestart } from "./useGatewayAutoRestart";

const T0 = 1_700_000_000_000;

// The outside world of the check: whether the gateway runs (as the store learns it), the
// desired-state file, the start command and the bridge's streams. Times are seconds since
// the hook was mounted.
function world(options: { desired?: string | (() => string); start?: () => unknown } = {}) {
  let alive = false;
  const w = {
    get alive() {
      return alive;
    },
    // What the store hears of the gateway (its events, the status answers).
    set alive(running: boolean) {
      alive = running;
      useAppStore.setState({ gatewayStatus: status(running) });
    },
    streams: false,
    starts: [] as number[],
    reports: [] as Array<AutoRestartStatus & { at: number }>,
  };
  w.alive = false;
  const desired = options.desired ?? "running";
  const host = installMockHost({
    get_desired_gateway_state: () => (typeof desired === "function" ? desired() : desired),
    start_gateway: () => {
      w.starts.push((Date.now() - T0) / 1000);
      return options.start ? options.start() : "Gateway starting...";
    },
    get_gateway_status: () => status(alive),
  });
  setActiveStreamsProbe(() => w.streams);
  const hook = renderHook(() => useGatewayAutoRestart((s) => w.reports.push({ ...s, at: (Date.now() - T0) / 1000 })));
  return { w, host, hook };
}

const until = (seconds: number) => vi.advanceTimersByTimeAsync(T0 + seconds * 1000 - Date.now());
const restartLines = () => vi.mocked(console.log).mock.calls.map((c) => String(c[0])).filter((l) => l.startsWith("[AutoRestart]"));
const logged = (text: string) => vi.mocked(console.log).mock.calls.filter((c) => c[0] === text).length;

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  setActiveStreamsProbe(() => false);
  vi.useRealTimers();
});

describe("gateway auto-restart", () => {
  it("reads the desired state at once, then attempts at the first tick and later only after more than 60 s", async () => {
    const { w, host } = world();
    expect(host.callsOf("get_desired_gateway_state")).toHaveLength(1);
    await until(9);
    expect(w.starts).toEqual([]);
    await until(200);
    // 10 s; 80 s (70 s after, as 60 s is not more than 60 s); 150 s.
    expect(w.starts).toEqual([10, 80, 150]);
    expect(vi.mocked(console.log)).toHaveBeenCalledWith("[AutoRestart] Gateway should be running but is not. Attempt 1/3");
    expect(w.reports.filter((r) => r.restarting)).toEqual([
      { running: false, restarting: true, attempts: 1, at: 10 },
      { running: false, restarting: true, attempts: 2, at: 80 },
      { running: false, restarting: true, attempts: 3, at: 150 },
    ]);
  });

  it("skips the 30-s grace after an attempt entirely", async () => {
    const { w } = world();
    await until(10);
    w.alive = true;
    await until(39);
    expect(w.reports.filter((r) => r.running)).toEqual([]);
    await until(40);
    expect(w.reports.filter((r) => r.running)).toEqual([{ running: true, restarting: false, attempts: 1, at: 40 }]);
  });

  it("numbers its starts for the native side", async () => {
    const { host } = world();
    await until(150);
    expect(host.callsOf("start_gateway").map((args) => args.restartAttempt)).toEqual([1, 2, 3]);
  });

  it("postpones the attempt while a stream is in flight without counting it", async () => {
    const { w } = world();
    w.streams = true;
    await until(50);
    expect(w.starts).toEqual([]);
    expect(logged("[AutoRestart] Skipping restart: active streams in progress")).toBe(5);
    w.streams = false;
    await until(60);
    expect(w.starts).toEqual([60]);
    expect(vi.mocked(console.log)).toHaveBeenCalledWith("[AutoRestart] Gateway should be running but is not. Attempt 1/3");
  });

  it.each([
    ["a failing start reports its text cut to 200 characters", () => Promise.reject("x".repeat(300)), "x".repeat(200)],
    ["a start that answers but never brings the port up reports the fixed text", () => "Gateway starting...", EXHAUSTED_TEXT],
  ])("after three attempts %s once, then waits out the 10-minute cooldown", async (_, start, error) => {
    const { w } = world({ start });
    await until(750);
    expect(w.starts).toEqual([10, 80, 150]);
    expect(w.reports.filter((r) => r.error !== undefined)).toEqual([
      // the first tick after the grace of the third attempt
      { running: false, restarting: false, attempts: 3, error, at: 180 },
    ]);
    // More than 10 minutes after the last attempt (150 s + 600 s): the count starts afresh.
    await until(760);
    expect(logged("[AutoRestart] Resetting attempt counter after 10-minute cooldown")).toBe(1);
    expect(w.starts).toEqual([10, 80, 150, 760]);
    expect(restartLines().at(-1)).toBe("[AutoRestart] Gateway should be running but is not. Attempt 1/3");
  });

  it("resets the count as soon as the gateway runs", async () => {
    const { w } = world({ start: () => Promise.reject("boom") });
    await until(80);
    expect(w.starts).toEqual([10, 80]);
    w.alive = true;
    await until(110);
    expect(logged("[AutoRestart] Gateway is running, resetting attempt counter")).toBe(1);
    w.alive = false;
    // The gap still counts from the last attempt.
    await until(150);
    expect(w.starts).toEqual([10, 80, 150]);
    expect(restartLines().at(-1)).toBe("[AutoRestart] Gateway should be running but is not. Attempt 1/3");
  });

  it("begins a new row after a start it did not make, however short that gateway's run", async () => {
    const { w } = world({ start: () => Promise.reject("boom") });
    await until(240);
    expect(w.starts).toEqual([10, 80, 150]);
    expect(w.reports.at(-1)?.error).toBeDefined();
    // The user's Retry at 250 s; that gateway runs between two ticks and ends.
    await until(250);
    await useAppStore.getState().startGateway("MainPage retry").catch(() => {});
    expect(w.starts).toEqual([10, 80, 150, 250]);
    // The next tick finds it down and starts the row again (the gap counts from 150 s).
    await until(265);
    expect(w.starts).toEqual([10, 80, 150, 250, 260]);
    expect(restartLines().at(-1)).toBe("[AutoRestart] Gateway should be running but is not. Attempt 1/3");
  });

  it.each(["stopped", "unknown", "anything else"])("never attempts while the desired state is %s", async (desired) => {
    const { w } = world({ desired });
    await until(30 * 60);
    expect(w.starts).toEqual([]);
  });

  it("reads the desired state again right before an attempt and honours a stop recorded meanwhile", async () => {
    // "running" for the tick's own read, "stopped" from the read before the attempt on.
    let reads = 0;
    const { w } = world({ desired: () => (++reads <= 2 ? "running" : "stopped") });
    await until(60);
    expect(w.starts).toEqual([]);
    expect(reads).toBeGreaterThan(3);
  });

  // The tick's own look decides: a gateway that should stay stopped is no restart put off
  // for a streaming reply, and costs one read of the desired state per tick.
  it("leaves a gateway that should stay stopped alone: no word of skipping a restart, one read per tick", async () => {
    const { w, host } = world({ desired: "stopped" });
    w.streams = true;
    await until(55);
    expect(w.starts).toEqual([]);
    expect(logged("[AutoRestart] Skipping restart: active streams in progress")).toBe(0);
    // The mount's read, then one at each of the five ticks.
    expect(host.callsOf("get_desired_gateway_state")).toHaveLength(6);
  });

  // The page's start still waiting for its gateway to answer; the panel's restart for the
  // account signed in, before and after its start was made.
  it.each<[string, Partial<ReturnType<typeof useAppStore.getState>>]>([
    ["the page's start", { gatewayStarting: true }],
    ["a restart for the account, begun", { gatewayAccountRestart: "begun" }],
    ["a restart for the account, its start made", { gatewayAccountRestart: "done" }],
  ])("adds no start while another is under way (%s), and starts once that one ended down", async (_name, underWay) => {
    const { w } = world();
    useAppStore.setState(underWay);
    await until(120);
    expect(w.starts).toEqual([]);
    useAppStore.setState({ gatewayStarting: false, gatewayAccountRestart: null });
    await until(130);
    expect(w.starts).toEqual([130]);
  });

  // What the tick read before awaiting the desired state is old once it comes: the gateway
  // came up meanwhile (its "ready" event), or the page began its start.
  // The tick reads the desired state, then once more right before the attempt: the change
  // comes during either read.
  const cameUp = () => useAppStore.setState({ gatewayStatus: status(true) });
  const startBegan = () => useAppStore.setState({ gatewayStarting: true });
  it.each<[string, string, number, () => void]>([
    ["the gateway came up", "the tick's", 1, cameUp],
    ["a start began", "the tick's", 1, startBegan],
    ["the gateway came up", "the attempt's", 2, cameUp],
    ["a start began", "the attempt's", 2, startBegan],
  ])("starts nothing on a reading older than its decision: %s while %s read of the desired state ran", async (_name, _read, nth, meanwhile) => {
    let late = false;
    let readsAtTick = 0;
    const { w } = world({
      desired: () => {
        if (Date.now() - T0 >= 10_000 && !late && ++readsAtTick === nth) {
          late = true;
          meanwhile();
        }
        return "running";
      },
    });
    await until(25);
    expect(late).toBe(true);
    expect(w.starts).toEqual([]);
  });

  it("does not tick while a start is awaited", async () => {
    let answer = () => {};
    const { w } = world({ start: () => new Promise<void>((resolve) => (answer = resolve)) });
    await until(10);
    w.alive = true;
    await until(300);
    expect(w.starts).toEqual([10]);
    expect(w.reports.filter((r) => r.running)).toEqual([]);
    // The store's one start outlives the test otherwise, and later starts would wait on it.
    answer();
    w.alive = true;
    useAppStore.setState({ gatewayStatus: null });
    await until(340);
  });

  it("stays silent at the first tick and then reports only changes of the gateway's state", async () => {
    const { w } = world({ desired: "stopped" });
    w.alive = true;
    await until(30);
    expect(w.reports).toEqual([]);
    w.alive = false;
    await until(40);
    w.alive = true;
    await until(60);
    expect(w.reports).toEqual([
      { running: false, restarting: false, attempts: 0, at: 40 },
      { running: true, restarting: false, attempts: 0, at: 50 },
    ]);
  });

  it("stops ticking when unmounted", async () => {
    const { w, host, hook } = world();
    hook.unmount();
    await until(120);
    expect(w.starts).toEqual([]);
    expect(host.callsOf("get_desired_gateway_state")).toHaveLength(1);
  });

  it("does nothing while the store knows nothing of the gateway yet", async () => {
    const { w } = world();
    useAppStore.setState({ gatewayStatus: null });
    await until(120);
    expect(w.starts).toEqual([]);
    expect(w.reports).toEqual([]);
  });
});

describe("gateway auto-restart giving up", () => {
  it.each<[string, () => unknown, object]>([
    ["the last start's error", () => Promise.reject("spawn failed"), { kind: "error", text: "spawn failed" }],
    ["a start that never came up", () => "Gateway starting...", { kind: "timeout" }],
  ])("leaves the gateway offline with the last reason: %s", async (_, start, reason) => {
    const { w } = world({ start });
    await until(240);
    expect(w.reports.at(-1)?.error).toBeDefined();
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    expect(useAppStore.getState().gatewayFailure?.reason).toEqual(reason);
  });

  it("records the give-up text when no start left a reason", async () => {
    const { w } = world();
    await until(160);
    // The third start was seen running (and died after): it left no reason.
    useAppStore.setState({ gatewayStarting: false, gatewayFailure: null });
    await until(240);
    expect(w.reports.at(-1)?.error).toBe(EXHAUSTED_TEXT);
    expect(useAppStore.getState().gatewayFailure?.reason).toEqual({ kind: "error", text: EXHAUSTED_TEXT });
  });
});
