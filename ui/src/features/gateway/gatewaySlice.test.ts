import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gatewayStatus } from "../../test/gatewayStatus";
import { installMockHost } from "../../test/mockHost";
import { useAppStore, type GatewayStatus } from "../../store/appStore";

const status = (running: boolean, native_running = running): GatewayStatus =>
  gatewayStatus(running, { native_running, port: 18789, mode: "local" });

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe("startGateway", () => {
  it("follows a start by one read, then waits for the events until 33.5 s after the answer", async () => {
    vi.useFakeTimers();
    const host = installMockHost({ start_gateway: () => "started", get_gateway_status: () => status(false) });
    await useAppStore.getState().startGateway("test");
    expect(useAppStore.getState().gatewayStarting).toBe(true);
    expect(host.callsOf("get_gateway_status")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(33_499);
    expect(host.callsOf("get_gateway_status")).toHaveLength(1);
    expect(useAppStore.getState().gatewayStarting).toBe(true);
    // The start's time is up: one last read, then offline with the reason.
    await vi.advanceTimersByTimeAsync(1);
    expect(host.callsOf("get_gateway_status")).toHaveLength(2);
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    expect(useAppStore.getState().gatewayFailure?.reason).toEqual({ kind: "timeout" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.callsOf("get_gateway_status")).toHaveLength(2);
  });

  it.each<[string, (host: ReturnType<typeof installMockHost>) => void, boolean]>([
    ["the read after the answer sees it run", () => {}, true],
    ["the ready event comes", () => useAppStore.getState().applyGatewayEvent({ state: "ready", seq: 1, pid: 5 }), false],
  ])("ends the start as soon as %s, and asks nothing more", async (_, meanwhile, runsAtOnce) => {
    vi.useFakeTimers();
    let running = runsAtOnce;
    const host = installMockHost({ start_gateway: () => null, get_gateway_status: () => ({ ...status(running), seq: 1 }) });
    useAppStore.setState({ gatewayStatus: status(false) });
    await useAppStore.getState().startGateway();
    running = true;
    meanwhile(host);
    await vi.advanceTimersByTimeAsync(1);
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    expect(useAppStore.getState().gatewayStatus?.running).toBe(true);
    const reads = host.callsOf("get_gateway_status").length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.callsOf("get_gateway_status")).toHaveLength(reads);
    expect(useAppStore.getState().gatewayFailure).toBeNull();
  });

  it("ends the start when another refresh sees it run, so a stop right after shows offline", async () => {
    vi.useFakeTimers();
    let running = false;
    const host = installMockHost({ start_gateway: () => null, get_gateway_status: () => status(running) });
    await useAppStore.getState().startGateway();
    running = true;
    await useAppStore.getState().refreshGatewayStatus();  // the safety-net poll, before any event
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    running = false;  // stopped
    await useAppStore.getState().refreshGatewayStatus();
    await vi.advanceTimersByTimeAsync(40_000);
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    expect(useAppStore.getState().gatewayFailure).toBeNull();
    expect(host.callsOf("get_gateway_status")).toHaveLength(3);  // the follow-up had nothing left to do
  });

  it("sends the session token when there is one and leaves the member out otherwise", async () => {
    vi.useFakeTimers();
    const host = installMockHost({ start_gateway: () => null, get_gateway_status: () => status(true) });
    await useAppStore.getState().startGateway();
    localStorage.setItem("drumvale_auth_token", "tok");
    await useAppStore.getState().startGateway();
    expect(host.callsOf("start_gateway")).toEqual([{ foreground: false }, { foreground: false, kestrunToken: "tok" }]);
    await useAppStore.getState().startGateway("AutoRestart", { restartAttempt: 2 });
    expect(host.callsOf("start_gateway")[2]).toEqual({ foreground: false, kestrunToken: "tok", restartAttempt: 2 });
  });

  it("fails with the plain error text and clears the flag", async () => {
    installMockHost({ start_gateway: () => Promise.reject("Gateway failed to start") });
    await expect(useAppStore.getState().startGateway()).rejects.toBe("Gateway failed to start");
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    expect(console.error).toHaveBeenCalledWith("[Store] Failed to start gateway:", "Gateway failed to start");
  });

  it("a start a stop cancelled is no failure: nothing reported, nothing thrown", async () => {
    installMockHost({ start_gateway: () => Promise.reject("Gateway start cancelled") });
    await expect(useAppStore.getState().startGateway("App")).resolves.toBeUndefined();
    expect(useAppStore.getState().gatewayStarting).toBe(false);
    expect(useAppStore.getState().gatewayFailure).toBeNull();
    expect(console.error).not.toHaveBeenCalled();
  });

  it.each([
    ["succeeds", () => "started", "resolved"],
    ["fails", () => Promise.reject("port in use"), "port in use"],
  ])("a second call while a start %s waits for it and shares its outcome", async (_, outcome, expected) => {
    let answer: (() => void) | undefined;
    const host = installMockHost({
      // The first start waits for the test; later ones answer at once.
      start_gateway: () => (answer ? "started" : new Promise((resolve) => (answer = () => resolve(undefined))).then(outcome)),
      get_gateway_status: () => status(true),
    });
    const settle = (p: Promise<void>) => p.then(() => "resolved", (e) => e);
    const first = settle(useAppStore.getState().startGateway("page"));
    const second = settle(useAppStore.getState().startGateway("auto-restart"));
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    answer!();
    expect(await Promise.all([first, second])).toEqual([expected, expected]);
    expect(host.callsOf("start_gateway")).toHaveLength(1);
    // Once it has answered, the next call starts again.
    await settle(useAppStore.getState().startGateway("retry"));
    expect(host.callsOf("start_gateway")).toHaveLength(2);
  });

  it("does nothing outside the host", async () => {
    await useAppStore.getState().startGateway();
    expect(useAppStore.getState().gatewayStarting).toBe(false);
  });
});

describe("desired state and run mode", () => {
  it("takes only the three words of the desired state", async () => {
    let answer = "running";
    installMockHost({ get_desired_gateway_state: () => answer });
    await useAppStore.getState().refreshDesiredState();
    answer = "starting";
    await useAppStore.getState().refreshDesiredState();
    expect(useAppStore.getState().gatewayDesiredState).toBe("running");
  });

  it("sets the run mode, then refreshes status and, for containers, the list", async () => {
    const host = installMockHost({ set_run_mode: () => null, get_gateway_status: () => status(false), list_containers: () => [] });
    await useAppStore.getState().setRunMode("container");
    expect(useAppStore.getState().runMode).toBe("container");
    expect(host.calls.map((c) => c.cmd)).toEqual(["set_run_mode", "get_gateway_status", "list_containers"]);
  });
});

// A restart for the account replaces the gateway: until its start was made, a running
// status is the old gateway answering, and the restart goes on.
describe("a status answer during a restart for the account", () => {
  it.each<["begun" | "done", boolean, "begun" | "done" | null]>([
    ["begun", true, "begun"],
    ["done", true, null],
    ["done", false, "done"],
  ])("while %s, a status running=%s leaves it %s", async (phase, running, after) => {
    installMockHost({ get_gateway_status: () => status(running) });
    useAppStore.setState({ gatewayAccountRestart: phase });
    await useAppStore.getState().refreshGatewayStatus();
    expect(useAppStore.getState().gatewayAccountRestart).toBe(after);
  });
});

describe("followAccountInGateway", () => {
  it("hands the gateway each account's token in the order asked, flagged while it runs, a restart being no failure", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const seen: unknown[] = [];
    const host = installMockHost({
      switch_gateway_account: async (args) => {
        seen.push(args?.kestrunToken ?? null);
        if (seen.length === 1) await gate;
        return { changed: true, restarted: true };
      },
      get_gateway_status: () => status(true),
    });
    // Close Wallet, then another account at once: the second waits for the first.
    const closed = useAppStore.getState().followAccountInGateway(null);
    const signedIn = useAppStore.getState().followAccountInGateway("tok-2", "0xB2");
    await Promise.resolve();
    expect(useAppStore.getState().gatewayAccountSwitch).toBe(true);
    expect(seen).toEqual([null]);
    release();
    await Promise.all([closed, signedIn]);
    expect(seen).toEqual([null, "tok-2"]);
    expect(host.callsOf("switch_gateway_account")).toEqual([{}, { kestrunToken: "tok-2", account: "0xB2" }]);
    expect(useAppStore.getState().gatewayAccountSwitch).toBe(false);
    expect(useAppStore.getState().gatewayFailure).toBeNull();
    expect(useAppStore.getState().gatewayStatus?.running).toBe(true);
  });
});
