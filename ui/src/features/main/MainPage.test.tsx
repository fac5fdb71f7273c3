import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLanguageStore } from "../../i18n";
import { clearLogEntries, getLogEntries } from "../../lib/logger/logger";
import { setActiveStreamsProbe, useGatewayAutoRestart } from "../gateway/useGatewayAutoRestart";
import { useGatewayStatusEvents } from "../gateway/useGatewayStatusEvents";
import { restoreSessionKey } from "../account/sessionKey";
import { useAppStore, type GatewayStatus } from "../../store/appStore";
import { installMockHost, type Handler } from "../../test/mockHost";
import { MainPage } from "./MainPage";

const offline = { running: false, native_running: false, mode: null, uptime: null, version: null };
const online = { running: true, native_running: true, mode: "native", uptime: "3m 5s", version: "2026.1.0" };
const INSTALLED = { qemu_installed: true, vm_image_installed: true, accel_available: true };

function host(extra: Record<string, Handler> = {}) {
  return installMockHost({
    get_autostart: () => true,
    set_autostart: () => null,
    get_gateway_status: () => offline,
    get_run_mode: () => "native",
    check_qemu_installed: () => INSTALLED,
    install_qemu_runtime: () => "QEMU sandbox installed successfully",
    stop_gateway: () => "Gateway stopped",
    set_run_mode: () => null,
    start_gateway: () => "Gateway starting...",
    open_url: () => null,
    ...extra,
  });
}

const flush = () => act(async () => {});
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const props = { onOpenSettings: () => {}, onBuyPoints: () => {}, needsUnlock: false };
const renderPage = (more: Partial<Parameters<typeof MainPage>[0]> = {}) => render(<MainPage {...props} {...more} />);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const stripView = () =>
  Array.from(document.querySelectorAll("[data-step]"))
    .map((e) => `${e.getAttribute("data-step")}:${e.getAttribute("data-step-state")}`)
    .join(" ");
// The switch's own calls, in order.
const SWITCH_CALLS = ["check_qemu_installed", "install_qemu_runtime", "stop_gateway", "set_run_mode", "start_gateway", "get_gateway_status"];
const switchCalls = (h: ReturnType<typeof host>, from = 0) =>
  h.calls.slice(from).filter((c) => SWITCH_CALLS.includes(c.cmd)).map((c) => (c.cmd === "set_run_mode" ? `set_run_mode ${c.args.mode}` : c.cmd));

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  act(() => useLanguageStore.getState().setLocale("en"));
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("MainPage effects", () => {
  it("polls the status every 15 s beside the events, so a change only the poll sees shows; unmounted, it stops", async () => {
    vi.useFakeTimers();
    let status: object = offline;
    const h = host({ get_gateway_status: () => status });
    const page = renderPage();
    await flush();
    const state = () => screen.getByTestId("gateway-state").getAttribute("data-state");
    expect([h.callsOf("get_gateway_status").length, state()]).toEqual([1, "offline"]);
    // A gateway started outside the panel sends no event.
    status = online;
    await advance(14_999);
    expect(state()).toBe("offline");
    await advance(1);
    expect([h.callsOf("get_gateway_status").length, state()]).toEqual([2, "online"]);
    // A machine or container that stops sends none either.
    status = offline;
    await advance(15_000);
    expect(state()).toBe("offline");
    await advance(5 * 60_000);
    expect(h.callsOf("get_gateway_status")).toHaveLength(3 + 20);
    page.unmount();
    await advance(5 * 60_000);
    expect(h.callsOf("get_gateway_status")).toHaveLength(3 + 20);
  });

  it("starts no poll while the last is unanswered", async () => {
    vi.useFakeTimers();
    let open = 0;
    let most = 0;
    const h = host({
      get_gateway_status: () => {
        most = Math.max(most, ++open);
        // Answered after 40 s: the polls due at 15 s and 30 s are left out.
        return new Promise((done) => setTimeout(() => done(offline), 40_000)).finally(() => open--);
      },
    });
    renderPage();
    await flush();
    await advance(39_000);
    expect(h.callsOf("get_gateway_status")).toHaveLength(1);
    await advance(6_000);
    expect(h.callsOf("get_gateway_status")).toHaveLength(2);
    await advance(5 * 60_000);
    expect(most).toBe(1);
  });

  it.each<[string, Handler, boolean, unknown[]]>([
    ["true is shown on", () => true, true, []],
    ["false is shown off and nothing is written", () => false, false, []],
    ["no answer counts as never set: switched on", () => null, true, [{ enabled: true }]],
    ["a failed read shows on and writes nothing", () => Promise.reject("no"), true, []],
  ])("autostart: %s", async (_, answer, shown, writes) => {
    const h = host({ get_autostart: answer });
    renderPage();
    await flush();
    expect(screen.getByRole("switch", { name: "Launch at startup" }).getAttribute("aria-checked")).toBe(String(shown));
    expect(h.callsOf("set_autostart")).toEqual(writes);
  });

  it("writes the autostart switch and keeps the old value when the write fails", async () => {
    let fail = false;
    const h = host({ set_autostart: () => (fail ? Promise.reject("denied") : null) });
    renderPage();
    await flush();
    const toggle = screen.getByRole("switch", { name: "Launch at startup" });
    fireEvent.click(toggle);
    await flush();
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    fail = true;
    fireEvent.click(toggle);
    await flush();
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(h.callsOf("set_autostart")).toEqual([{ enabled: false }, { enabled: true }]);
    expect(console.error).toHaveBeenCalledWith("Failed to set autostart:", "denied");
  });

  it.each([
    ["native follows native_running", "native", { running: true, native_running: false }, "offline"],
    ["sandbox follows running", "sandbox", { running: true, native_running: false, mode: "sandbox" }, "online"],
    ["a status without fields reads as offline", "native", {}, "offline"],
  ])("state: %s", async (_, mode, status, state) => {
    host({ get_run_mode: () => mode, get_gateway_status: () => status });
    renderPage();
    await flush();
    await flush();
    expect(screen.getByTestId("gateway-state").getAttribute("data-state")).toBe(state);
  });

  it("shows uptime and engine version when online", async () => {
    host({ get_gateway_status: () => online });
    renderPage();
    await flush();
    expect(screen.getByTestId("uptime").textContent).toBe("Uptime: 3m 5sEngine 2026.1.0");
    expect(screen.queryByTestId("offline-panel")).toBeNull();
  });

  it("Retry starts through the store once; while it starts the page shows starting, not Retry", async () => {
    // Fake time: the store's follow-up checks must not outlive the test.
    vi.useFakeTimers();
    const h = host();
    renderPage();
    await flush();
    const retry = button("Retry");
    fireEvent.click(retry);
    fireEvent.click(retry);
    await flush();
    expect(h.callsOf("start_gateway")).toEqual([{ foreground: false }]);
    expect(screen.getByTestId("gateway-state").getAttribute("data-state")).toBe("starting");
    expect(screen.queryByTestId("offline-panel")).toBeNull();
  });
});

const failureLine = () => screen.queryByTestId("gateway-failure")?.textContent ?? null;
const stoppedLine = () => screen.queryByTestId("restarts-stopped")?.textContent ?? null;

describe("MainPage start failures", () => {
  const state = () => screen.getByTestId("gateway-state").getAttribute("data-state");

  it.each<[string, Handler, number, string]>([
    ["the start's own error", () => Promise.reject("Drumvale 未安装。"), 0, "Drumvale 未安装。"],
    // 2 s + 20 × 1.5 s of checks, then the last 1.5 s: the follow-up's whole time.
    ["a start that never comes up within the follow-up", () => "Gateway starting...", 2000 + 21 * 1500, "The gateway did not start in time"],
  ])("%s: offline with the reason in one line, Retry and the log entry", async (_, start, wait, reason) => {
    vi.useFakeTimers();
    host({ start_gateway: start });
    renderPage();
    await flush();
    fireEvent.click(button("Retry"));
    await flush();
    await advance(wait);
    expect(state()).toBe("offline");
    expect(failureLine()).toBe(reason);
    expect(button("Retry").disabled).toBe(false);
    fireEvent.click(button("Show in debug log"));
    await flush();
    const marked = document.querySelector('[data-testid="log-row"][aria-current="true"]');
    expect(marked?.textContent).toContain(reason === "The gateway did not start in time" ? "Gateway did not start in time" : reason);
  });

  // A panel built without the gateway package: the start fails with the native text, and
  // the status read after the failure says the gateway is missing.
  const NOT_INSTALLED = "Drumvale 未安装。请重新安装 Panel 或手动安装 Drumvale。";
  it.each<[string, "en" | "zh-CN", string | undefined, string]>([
    [
      "no gateway anywhere: what is missing and what to do",
      "en",
      "missing",
      "This build of the panel does not include the Drumvale gateway, so the bot cannot start. Install a build of the panel that includes it, or install Drumvale yourself so that the drumvale command is available.",
    ],
    ["in the user's language", "zh-CN", "missing", "此版本的面板未包含 Drumvale 网关，因此 Bot 无法启动。请安装包含网关的面板版本，或自行安装 Drumvale，使 drumvale 命令可用。"],
    ["a gateway that is there: the start's own error", "en", "installed", NOT_INSTALLED],
    ["a status without the field: the start's own error", "en", undefined, NOT_INSTALLED],
  ])("a start that finds no gateway, %s", async (_, locale, gatewayPackage, reason) => {
    await act(() => useLanguageStore.getState().setLocale(locale));
    clearLogEntries();
    let started = false;
    host({
      get_gateway_status: () => (started ? { ...offline, gateway_package: gatewayPackage } : offline),
      start_gateway: () => {
        started = true;
        return Promise.reject(NOT_INSTALLED);
      },
    });
    renderPage();
    await flush();
    await act(() => useAppStore.getState().startGateway("test").catch(() => {}));
    await flush();
    expect(failureLine()).toBe(reason);
    // The log keeps the native text.
    expect(getLogEntries().some((e) => e.level === "error" && JSON.stringify([e.message, e.data]).includes(NOT_INSTALLED))).toBe(true);
  });

  it("the gateway's exit event ends a start at once with its code and last lines; an exit after a stop does not", async () => {
    vi.useFakeTimers();
    clearLogEntries();
    const h = host();
    renderHook(() => useGatewayStatusEvents());
    renderPage();
    await flush();
    act(() => h.emit("gateway-status", { state: "exited", pid: 9, code: 0, lastLines: ["x"] }));
    expect(failureLine()).toBeNull();
    fireEvent.click(button("Retry"));
    await flush();
    act(() => h.emit("gateway-status", { state: "started", pid: 10 }));
    expect(state()).toBe("starting");
    act(() => h.emit("gateway-status", { state: "exited", pid: 10, code: 1, signal: 0, lastLines: ["Error: config invalid"] }));
    expect(state()).toBe("offline");
    expect(failureLine()).toBe("Gateway exited (code 1)");
    const entry = getLogEntries().find((e) => e.message === "Gateway exited (code 1)");
    expect(entry?.data).toEqual({ pid: 10, signal: 0, lastLines: ["Error: config invalid"] });
    act(() => useAppStore.setState({ gatewayFailure: null, gatewayDesiredState: "stopped" }));
    act(() => h.emit("gateway-status", { state: "stopped", pid: 11, code: null, signal: 15, lastLines: [] }));
    expect(failureLine()).toBeNull();
  });

  it("shows the auto-restart's attempt n of 3 until the gateway answers or the restart gives up", async () => {
    vi.useFakeTimers();
    const h = host({ start_gateway: () => new Promise(() => {}) });
    renderHook(() => useGatewayStatusEvents());
    renderPage();
    await flush();
    const attempt = () => screen.queryByTestId("restart-attempt")?.textContent ?? null;
    act(() => h.emit("gateway-status", { state: "restarting", seq: 1, attempt: 2, limit: 3 }));
    expect(attempt()).toBe("Restart attempt 2 of 3");
    act(() => h.emit("gateway-status", { state: "gave-up", seq: 2, attempts: 3, error: "Gateway exited (code 1)" }));
    expect(attempt()).toBeNull();
    expect(failureLine()).toBe("Gateway exited (code 1)");
    expect(stoppedLine()).toBe("Gateway failed to start after 3 attempts. Check Panel debug logs.");
    act(() => h.emit("gateway-status", { state: "restarting", seq: 3, attempt: 1, limit: 3 }));
    expect(attempt()).toBe("Restart attempt 1 of 3");
    act(() => h.emit("gateway-status", { state: "ready", seq: 4, pid: 7 }));
    expect(attempt()).toBeNull();
  });

  it("the exit reported for a start shows its code; Retry that succeeds clears it", async () => {
    vi.useFakeTimers();
    let status: object = offline;
    const h = host({ get_gateway_status: () => status });
    renderHook(() => useGatewayStatusEvents());
    renderPage();
    await flush();
    fireEvent.click(button("Retry"));
    await flush();
    act(() => useAppStore.getState().reportGatewayFailure({ kind: "exited", code: 1 }, { lastLines: ["boom"] }));
    expect(state()).toBe("offline");
    expect(failureLine()).toBe("Gateway exited (code 1)");

    fireEvent.click(button("Retry"));
    await flush();
    expect(state()).toBe("starting");
    expect(failureLine()).toBeNull();
    // The native side tells the page that the gateway answers.
    status = online;
    act(() => h.emit("gateway-status", { state: "ready", pid: 12 }));
    await flush();
    expect(state()).toBe("online");
    expect(useAppStore.getState().gatewayFailure).toBeNull();
  });

  it("the debug-log button is faded only while the log holds no error", async () => {
    host({ start_gateway: () => Promise.reject("no node") });
    clearLogEntries();
    renderPage();
    await flush();
    expect(screen.getByTestId("debug-log-footer").className).toContain("opacity-40");
    await act(() => useAppStore.getState().startGateway("test").catch(() => {}));
    expect(screen.getByTestId("debug-log-footer").className).not.toContain("opacity-40");
  });
});

describe("MainPage: the end of the automatic restarts, signals and a taken port", () => {
  // The root's always-on gateway hooks, as the running page has them.
  function AutoRestartRoot() {
    useGatewayAutoRestart();
    useGatewayStatusEvents();
    return <MainPage {...props} />;
  }

  it("three failed automatic restarts: the reason, that the restarts stopped, and Retry; no fourth attempt", async () => {
    vi.useFakeTimers();
    setActiveStreamsProbe(() => false);
    const h = host({
      get_desired_gateway_state: () => "running",
      start_gateway: () => Promise.reject("Failed to start gateway: No such file or directory (os error 2)"),
    });
    render(<AutoRestartRoot />);
    await flush();
    // The first attempt at the first tick, the next ones more than 60 s apart.
    await advance(10_000);
    expect(h.callsOf("start_gateway")).toHaveLength(1);
    expect(failureLine()).toBe("Failed to start gateway: No such file or directory (os error 2)");
    expect(stoppedLine()).toBeNull();
    await advance(3 * 70_000);
    expect(h.callsOf("start_gateway")).toHaveLength(3);
    expect(failureLine()).toBe("Failed to start gateway: No such file or directory (os error 2)");
    expect(stoppedLine()).toBe("Gateway failed to start after 3 attempts. Check Panel debug logs.");
    expect(button("Retry").disabled).toBe(false);
    await advance(5 * 60_000);
    expect(h.callsOf("start_gateway")).toHaveLength(3);
    expect(stoppedLine()).not.toBeNull();
  });

  // The guide promises a start: it shows only where the auto-restart will make one (the
  // desired state read again when the box shows, not the store's older word); else the box
  // says that none comes, and Retry.
  it.each<[string, string, boolean]>([
    ["running", "stopped", true],
    ["stopped", "running", false],
    ["unknown", "unknown", false],
  ])("offline with the desired state %s (the store's last word %s): the guide shows only if a start follows", async (desired, stale, follows) => {
    vi.useFakeTimers();
    setActiveStreamsProbe(() => false);
    let status: object = online;
    const h = host({ get_desired_gateway_state: () => desired, get_gateway_status: () => status });
    render(<AutoRestartRoot />);
    await flush();
    // The gateway ends while the store holds an older word than the file's.
    act(() => useAppStore.setState({ gatewayDesiredState: stale as "running" }));
    status = offline;
    await act(() => useAppStore.getState().refreshGatewayStatus());
    await flush();
    const guide = screen.queryByText(/the bot will start automatically/);
    const none = screen.queryByTestId("no-auto-start");
    expect([!!guide, none?.textContent ?? null]).toEqual(
      follows ? [true, null] : [false, "Your bot is offline and will not start by itself. Press Retry to start it."],
    );
    expect(button("Retry").disabled).toBe(false);
    await advance(3 * 60_000);
    expect(h.callsOf("start_gateway").length > 0).toBe(follows);
  });

  it.each<[string, boolean]>([
    ["killed while it starts", false],
    // The store's desired state is still the one read before the page's start.
    ["killed after it has run a while", true],
  ])("a gateway %s: why it ended stays beside the restart attempts until they stop", async (_, ranFirst) => {
    vi.useFakeTimers();
    setActiveStreamsProbe(() => false);
    let desired = "stopped";
    let status: object = offline;
    const h = host({
      get_desired_gateway_state: () => desired,
      get_gateway_status: () => status,
      start_gateway: () => ((desired = "running"), "Gateway starting..."),
    });
    render(<AutoRestartRoot />);
    await flush();
    const SIGKILL = "Gateway was stopped by signal 9 (SIGKILL)";
    const shown = () => ({
      state: screen.getByTestId("gateway-state").getAttribute("data-state"),
      attempt: screen.queryByTestId("restart-attempt")?.textContent ?? null,
      crash: screen.queryByTestId("gateway-crash")?.textContent ?? null,
      failure: failureLine(),
      stopped: stoppedLine(),
    });
    let seq = 0;
    const emit = (event: object) => act(() => h.emit("gateway-status", { seq: ++seq, ...event }));

    await act(() => useAppStore.getState().startGateway("MainPage"));
    emit({ state: "started", pid: 10 });
    if (ranFirst) {
      status = online;
      emit({ state: "ready", pid: 10 });
      await flush();
      expect(shown().state).toBe("online");
      await advance(30_000);
    }
    status = offline;
    emit({ state: "exited", pid: 10, code: null, signal: 9, lastLines: [] });
    await flush();
    expect(shown()).toEqual({ state: "offline", attempt: null, crash: null, failure: SIGKILL, stopped: null });

    // Each automatic restart's gateway dies at its start; the crash's reason stays beside it.
    for (const attempt of [1, 2, 3]) {
      await advance(attempt === 1 ? 10_000 : 70_000);
      expect(h.callsOf("start_gateway").map((c) => c.restartAttempt)).toEqual([undefined, ...[1, 2, 3].slice(0, attempt)]);
      emit({ state: "restarting", attempt, limit: 3 });
      expect(shown()).toMatchObject({ state: "starting", attempt: `Restart attempt ${attempt} of 3`, crash: SIGKILL });
      emit({ state: "started", pid: 10 + attempt });
      emit({ state: "exited", pid: 10 + attempt, code: 1, signal: 0, lastLines: [] });
      await flush();
      if (attempt < 3) {
        expect(shown()).toEqual({
          state: "offline",
          attempt: `Restart attempt ${attempt} of 3`,
          crash: SIGKILL,
          failure: "Gateway exited (code 1)",
          stopped: null,
        });
      }
    }
    // The end, as before: the last attempt's reason, that the restarts stopped, and Retry.
    emit({ state: "gave-up", attempts: 3, error: "Gateway exited (code 1)" });
    expect(shown()).toEqual({
      state: "offline",
      attempt: null,
      crash: null,
      failure: "Gateway exited (code 1)",
      stopped: "Gateway failed to start after 3 attempts. Check Panel debug logs.",
    });
    expect(button("Retry").disabled).toBe(false);
  });

  it("a restart that brings the gateway back clears the crash's reason", async () => {
    vi.useFakeTimers();
    const h = host({ get_gateway_status: () => offline });
    renderHook(() => useGatewayStatusEvents());
    renderPage();
    await flush();
    act(() => useAppStore.setState({ gatewayDesiredState: "running" }));
    act(() => h.emit("gateway-status", { state: "exited", seq: 1, pid: 10, code: null, signal: 11 }));
    act(() => h.emit("gateway-status", { state: "restarting", seq: 2, attempt: 1, limit: 3 }));
    act(() => useAppStore.setState({ gatewayStarting: true }));
    expect(screen.getByTestId("gateway-crash").textContent).toBe("Gateway was stopped by signal 11 (SIGSEGV)");
    act(() => h.emit("gateway-status", { state: "ready", seq: 3, pid: 11 }));
    expect(useAppStore.getState().gatewayCrash).toBeNull();
    expect(screen.queryByTestId("gateway-crash")).toBeNull();
  });

  it("the auto-restart's own give-up text is not said twice", async () => {
    host();
    renderPage();
    await flush();
    act(() => {
      useAppStore.setState({ gatewayRestart: { attempt: 3, limit: 3, gaveUp: true } });
      useAppStore.getState().reportGatewayFailure({ kind: "error", text: "Gateway failed to start after 3 attempts. Check Panel debug logs." });
    });
    expect(failureLine()).toBeNull();
    expect(stoppedLine()).toBe("Gateway failed to start after 3 attempts. Check Panel debug logs.");
  });

  it.each<[string, object, string, string | null]>([
    ["an exit code", { code: 1, signal: 0 }, "Gateway exited (code 1)", null],
    ["SIGKILL", { code: null, signal: 9 }, "Gateway was stopped by signal 9 (SIGKILL)", "9 (SIGKILL)"],
    ["SIGSEGV", { code: null, signal: 11 }, "Gateway was stopped by signal 11 (SIGSEGV)", "11 (SIGSEGV)"],
    ["a signal without a common name", { code: null, signal: 40 }, "Gateway was stopped by signal 40", "40"],
  ])("an end by %s reads as such, the signal set apart", async (_, end, line, isolated) => {
    vi.useFakeTimers();
    clearLogEntries();
    const h = host();
    renderHook(() => useGatewayStatusEvents());
    renderPage();
    await flush();
    fireEvent.click(button("Retry"));
    await flush();
    act(() => h.emit("gateway-status", { state: "started", pid: 10 }));
    act(() => h.emit("gateway-status", { state: "exited", pid: 10, lastLines: [], ...end }));
    expect(failureLine()).toBe(line);
    expect(screen.getByTestId("gateway-failure").querySelector("bdi")?.textContent ?? null).toBe(isolated);
    expect(getLogEntries().some((e) => e.message === line)).toBe(true);
  });

  const taken = (holder: object) => ({ ...offline, port_taken: holder });
  const PORT_TEXT = "Port 18789 is in use by another program";
  const ADVICE = "The panel stops only gateways of its own: close that program, then press Retry.";

  it.each<[string, object, string, string | null]>([
    ["its name and PID", { pid: 4242, name: "python3" }, `${PORT_TEXT}: python3 (PID 4242). ${ADVICE}`, "python3 (PID 4242)"],
    ["its PID alone", { pid: 4242, name: null }, `${PORT_TEXT}: PID 4242. ${ADVICE}`, "PID 4242"],
    ["nothing known of it (another user's)", { pid: null, name: null }, `${PORT_TEXT}. ${ADVICE}`, null],
  ])("another program on the port is named in place of the guide: %s", async (_, holder, line, isolated) => {
    host({ get_gateway_status: () => taken(holder) });
    renderPage();
    await flush();
    await flush();
    const shown = screen.getByTestId("port-taken");
    expect(shown.textContent).toBe(line);
    expect(shown.querySelector("bdi")?.textContent ?? null).toBe(isolated);
    expect(screen.queryByText(/the bot will start automatically/)).toBeNull();
  });

  it("a start that fails while another program holds the port says so, with the start's text in the log", async () => {
    vi.useFakeTimers();
    clearLogEntries();
    let status: object = offline;
    host({
      get_gateway_status: () => status,
      start_gateway: () => {
        status = taken({ pid: 4242, name: "python3" });
        return Promise.reject("端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。");
      },
    });
    renderPage();
    await flush();
    fireEvent.click(button("Retry"));
    await flush();
    await flush();
    expect(failureLine()).toBe(`${PORT_TEXT}: python3 (PID 4242). ${ADVICE}`);
    const entry = getLogEntries().find((e) => e.message === "Gateway start failed: port 18789 is in use by python3 (PID 4242)");
    expect(entry?.data).toEqual({ error: "端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。" });
  });

  it("a start that fails in a build without the gateway says what is missing and what to do", async () => {
    vi.useFakeTimers();
    clearLogEntries();
    const missing = "Drumvale 未安装。请重新安装 Panel 或手动安装 Drumvale。";
    host({
      get_gateway_status: () => ({ ...offline, gateway_package: "missing" }),
      start_gateway: () => Promise.reject(missing),
    });
    renderPage();
    await flush();
    fireEvent.click(button("Retry"));
    await flush();
    await flush();
    expect(failureLine()).toBe(
      "This build of the panel does not include the Drumvale gateway, so the bot cannot start. Install a build of the panel that includes it, or install Drumvale yourself so that the drumvale command is available.",
    );
    const entry = getLogEntries().find((e) => e.data && (e.data as { error?: string }).error === missing);
    expect(entry?.message).toBe("Gateway start failed: no gateway is installed, and this panel carries no gateway package");
  });

  it("in Arabic the program's name and PID stay one left-to-right piece", async () => {
    host({ get_gateway_status: () => taken({ pid: 4242, name: "python3" }) });
    act(() => useLanguageStore.getState().setLocale("ar"));
    renderPage();
    await flush();
    await flush();
    const shown = screen.getByTestId("port-taken");
    expect(shown.textContent).toContain("المنفذ 18789 يستخدمه برنامج آخر");
    expect(shown.querySelector("bdi")?.textContent).toBe("python3 (PID 4242)");
  });
});

describe("MainPage install strip", () => {
  it("shows the rows from the events, ignores them while running and goes when the gateway runs", async () => {
    let status: object = offline;
    const h = host({ get_gateway_status: () => status });
    renderPage();
    await flush();
    act(() => h.emit("install-progress", { step: "drumvale", progress: 10, message: "Installing", completed: false }));
    expect(stripView()).toBe("node:done drumvale:active config:pending");
    expect(screen.queryByTestId("offline-panel")).toBeNull();
    act(() => h.emit("install-progress", { step: "docker", progress: 70, completed: false }));
    expect(stripView()).toBe("node:done drumvale:active config:pending");

    status = online;
    await act(() => useAppStore.getState().refreshGatewayStatus());
    expect(stripView()).toBe("");
    act(() => h.emit("install-progress", { step: "node", progress: 10, completed: false }));
    expect(stripView()).toBe("");
  });

  it("marks a failed row with the error as its tooltip", async () => {
    const h = host();
    renderPage();
    await flush();
    act(() => h.emit("install-progress", { step: "drumvale", progress: 100, completed: true, error: "npm ci failed" }));
    const row = document.querySelector('[data-step="drumvale"]')!;
    expect(row.getAttribute("data-step-state")).toBe("failed");
    expect(row.getAttribute("title")).toBe("npm ci failed");
    expect(row.querySelector(".animate-spin")).toBeNull();
  });

  it("empties the strip 2 s after the configuration row completes", async () => {
    vi.useFakeTimers();
    const h = host();
    renderPage();
    await flush();
    act(() => h.emit("install-progress", { step: "config", progress: 100, completed: true }));
    expect(stripView()).toBe("node:done drumvale:done config:done");
    await advance(1999);
    expect(stripView()).not.toBe("");
    await advance(1);
    expect(stripView()).toBe("");
  });

  it("empties the strip when the store's start fails, so Retry comes back", async () => {
    const h = host({ start_gateway: () => Promise.reject("Gateway failed to start") });
    renderPage();
    await flush();
    const started = useAppStore.getState().startGateway("test").catch(() => {});
    act(() => h.emit("install-progress", { step: "drumvale", progress: 10, completed: false }));
    expect(stripView()).not.toBe("");
    await act(() => started);
    expect(stripView()).toBe("");
    expect(screen.getByTestId("offline-panel")).toBeTruthy();
  });
});

describe("MainPage run-mode switch", () => {
  it.each([
    ["with the runtime installed calls no installation", INSTALLED, false],
    ["with the image missing installs first", { ...INSTALLED, vm_image_installed: false }, true],
    ["with no answer installs first", null, true],
  ])("a switch to Safe Mode %s", async (_, check, installs) => {
    const h = host({ check_qemu_installed: () => check, get_gateway_status: () => ({ ...online, mode: "sandbox" }) });
    renderPage();
    await flush();
    const from = h.calls.length;
    fireEvent.click(button("Safe Mode"));
    await flush();
    expect(switchCalls(h, from)).toEqual([
      "check_qemu_installed",
      ...(installs ? ["install_qemu_runtime"] : []),
      "stop_gateway",
      "set_run_mode sandbox",
      "start_gateway",
      "get_gateway_status",
    ]);
    if (installs) expect(h.callsOf("install_qemu_runtime")).toEqual([{}]);
    expect(h.callsOf("start_gateway")).toEqual([{ foreground: false }]);
    expect(button("Safe Mode").getAttribute("aria-pressed")).toBe("true");
    expect(button("Normal").getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByTestId("safe-badge").textContent).toBe("Safe");
  });

  it("switching from Safe Mode to Normal checks and installs nothing", async () => {
    const h = host({ get_run_mode: () => "sandbox" });
    renderPage();
    await flush();
    const from = h.calls.length;
    fireEvent.click(button("Normal"));
    await flush();
    expect(switchCalls(h, from)).toEqual(["stop_gateway", "set_run_mode native", "start_gateway", "get_gateway_status"]);
  });

  it("shows the install's progress box, clears it 1.5 s after 100 and at the end of the switch", async () => {
    vi.useFakeTimers();
    let finish!: () => void;
    const h = host({
      check_qemu_installed: () => ({ qemu_installed: false, vm_image_installed: false }),
      install_qemu_runtime: () => new Promise((resolve) => (finish = () => resolve("ok"))),
    });
    renderPage();
    await flush();
    fireEvent.click(button("Safe Mode"));
    await flush();
    expect(button("Normal").disabled && button("Safe Mode").disabled).toBe(true);
    act(() => h.emit("qemu-install-progress", { step: "detect", progress: 0, message: "" }));
    expect(screen.getByTestId("qemu-progress").textContent).toContain("0%");
    act(() => h.emit("qemu-install-progress", { step: "image", progress: 42.6, message: "" }));
    expect(screen.getByTestId("qemu-progress").textContent).toContain("43%");
    expect((screen.getByTestId("qemu-progress").querySelector("[style]") as HTMLElement).style.width).toBe("43%");
    act(() => h.emit("qemu-install-progress", { step: "done", progress: 100, message: "" }));
    await advance(1499);
    expect(screen.queryByTestId("qemu-progress")).not.toBeNull();
    await advance(1);
    expect(screen.queryByTestId("qemu-progress")).toBeNull();

    act(() => h.emit("qemu-install-progress", { step: "image", progress: 50, message: "" }));
    finish();
    await flush();
    expect(screen.queryByTestId("qemu-progress")).toBeNull();
    expect(button("Normal").disabled).toBe(false);
  });

  it("rolls back visibly when the start fails: previous mode stored and started, the error under the switch", async () => {
    let starts = 0;
    const h = host({ start_gateway: () => (++starts === 1 ? Promise.reject("Failed to start QEMU: QEMU exited within 2s: boom") : "Gateway starting...") });
    renderPage();
    await flush();
    const from = h.calls.length;
    act(() => h.emit("install-progress", { step: "drumvale", progress: 10, completed: false }));
    fireEvent.click(button("Safe Mode"));
    await flush();
    expect(switchCalls(h, from)).toEqual([
      "check_qemu_installed", "stop_gateway", "set_run_mode sandbox", "start_gateway",
      "set_run_mode native", "start_gateway", "get_gateway_status",
    ]);
    expect(console.error).toHaveBeenCalledWith("Mode switch failed:", "Failed to start QEMU: QEMU exited within 2s: boom");
    expect(button("Normal").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("mode-switch-error").textContent).toBe("Error: Failed to start QEMU: QEMU exited within 2s: boom");
    expect(stripView()).toBe("");
    // The next switch clears the error.
    fireEvent.click(button("Safe Mode"));
    await flush();
    expect(screen.queryByTestId("mode-switch-error")).toBeNull();
  });

  // The shipped default has no image digest: the installation refuses the image. The page
  // says so in the user's language, from the check's `missing_digests`, not from the words
  // of the refusal (which go to the console as they came).
  const IMAGE = "kestrun-vm-1.0.0-x86_64.qcow2";
  const REFUSAL = `No valid SHA-256 digest is configured for ${IMAGE}; refusing to install it`;
  const NO_IMAGE_DIGEST = {
    ...INSTALLED,
    vm_image_installed: false,
    missing_digests: [{ file: IMAGE, setting: "KESTRUN_QEMU_IMAGE_SHA256" }],
  };
  it("says in Japanese why Safe Mode refused the image, with the setting and the README, and rolls back", async () => {
    act(() => useLanguageStore.getState().setLocale("ja"));
    const ja = (await import("../../i18n/locales/ja.json")).botStatus.qemuDigestMissing;
    const h = host({ check_qemu_installed: () => NO_IMAGE_DIGEST, install_qemu_runtime: () => Promise.reject(REFUSAL) });
    renderPage();
    await flush();
    const from = h.calls.length;
    fireEvent.click(button("セーフモード"));
    await flush();
    expect(switchCalls(h, from)).toEqual([
      "check_qemu_installed", "install_qemu_runtime", "set_run_mode native", "start_gateway", "get_gateway_status",
    ]);
    expect(console.error).toHaveBeenCalledWith("Mode switch failed:", REFUSAL);
    const shown = screen.getByTestId("mode-switch-error");
    expect(shown.textContent).not.toContain("refusing");
    expect(shown.textContent).toContain(ja.split("{file}")[0]);
    expect(shown.textContent).toContain("README");
    expect([...shown.querySelectorAll("bdi > code")].map((c) => c.textContent)).toEqual([IMAGE, "KESTRUN_QEMU_IMAGE_SHA256"]);
    expect(shown.textContent).toBe(`エラー: ${ja.replace("{file}", IMAGE).replace("{setting}", "KESTRUN_QEMU_IMAGE_SHA256")}`);
  });

  it.each([
    ["apt's failure comes first: apt's text", NO_IMAGE_DIGEST, "apt-get install failed: E: boom. Install QEMU by hand: sudo apt-get install -y qemu-system-x86 qemu-utils", /could not install QEMU/],
    ["no missing digest named: the error as it came", { ...INSTALLED, vm_image_installed: false, missing_digests: [] }, "HTTP 404 Not Found", /^Error: HTTP 404 Not Found$/],
    ["an entry that is no file: the error as it came", { ...INSTALLED, vm_image_installed: false, missing_digests: [{ file: 3 }] }, "HTTP 404 Not Found", /^Error: HTTP 404 Not Found$/],
  ])("a failed installation, %s", async (_, check, error, shown) => {
    const h = host({ check_qemu_installed: () => check, install_qemu_runtime: () => Promise.reject(error) });
    renderPage();
    await flush();
    fireEvent.click(button("Safe Mode"));
    await flush();
    expect(h.callsOf("install_qemu_runtime")).toEqual([{}]);
    expect(screen.getByTestId("mode-switch-error").textContent).toMatch(shown);
  });

  it("logs a failing rollback and refreshes the status all the same", async () => {
    const h = host({ set_run_mode: (args) => (args.mode === "native" ? Promise.reject("disk full") : null), start_gateway: () => Promise.reject("no") });
    renderPage();
    await flush();
    fireEvent.click(button("Safe Mode"));
    await flush();
    expect(console.error).toHaveBeenCalledWith("Mode rollback also failed:", "disk full");
    expect(h.calls.at(-1)?.cmd).toBe("get_gateway_status");
    // Left as far as it got.
    expect(button("Safe Mode").getAttribute("aria-pressed")).toBe("true");
  });

  it("ignores the selected mode and clicks during a switch", async () => {
    let finish!: () => void;
    const h = host({ stop_gateway: () => new Promise((resolve) => (finish = () => resolve("stopped"))) });
    renderPage();
    await flush();
    const from = h.calls.length;
    fireEvent.click(button("Normal"));
    await flush();
    expect(switchCalls(h, from)).toEqual([]);
    fireEvent.click(button("Safe Mode"));
    fireEvent.click(button("Safe Mode"));
    await flush();
    finish();
    await flush();
    expect(h.callsOf("check_qemu_installed")).toHaveLength(1);
    expect(h.callsOf("stop_gateway")).toHaveLength(1);
  });

  it.each([
    ["sandbox status and no acceleration", "sandbox", false, true],
    ["acceleration available", "sandbox", true, false],
    ["the status from another mode", "native", false, false],
  ])("acceleration warning with %s", async (_, statusMode, accel, shown) => {
    host({
      get_run_mode: () => "sandbox",
      check_qemu_installed: () => ({ ...INSTALLED, accel_available: accel }),
      get_gateway_status: () => ({ ...online, mode: statusMode }),
    });
    renderPage();
    await flush();
    await flush();
    expect(screen.queryByTestId("accel-warning") !== null).toBe(shown);
  });
});

describe("MainPage unlock and links", () => {
  it("unlocks with the typed password; a refusal shows the wrong-password text", async () => {
    vi.useFakeTimers();
    host();
    const onManualUnlock = vi.fn(async (password: string) => password === "right");
    renderPage({ needsUnlock: true, onManualUnlock });
    await flush();
    const field = screen.getByLabelText("Enter password to connect bot to server (required after restart)");
    expect(button("Unlock").disabled).toBe(true);
    fireEvent.change(field, { target: { value: "wrong" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Wrong password");
    fireEvent.change(field, { target: { value: "right" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(button("Unlock"));
    await flush();
    expect(screen.getByTestId("unlock-success").textContent).toBe("Unlocked! Bot is now discoverable.");
    await advance(3000);
    expect(screen.queryByTestId("unlock-success")).toBeNull();
    expect(onManualUnlock.mock.calls).toEqual([["wrong"], ["right"]]);
  });

  it.each<[string, Handler, string | null]>([
    ["no key stored: only the request", () => null, null],
    [
      "the keyring cannot be reached: what is missing and how to go on",
      () => Promise.reject("org.freedesktop.secrets was not provided"),
      "The system keyring cannot be reached (org.freedesktop.secrets was not provided), so the key is not remembered after a restart. Unlock with your password; to have it remembered, start the keyring and restart the panel.",
    ],
  ])("the unlock bar shows its whole request as the field's label; %s", async (_, load, notice) => {
    host({ load_crash_session: load });
    await restoreSessionKey();
    renderPage({ needsUnlock: true, onManualUnlock: async () => false });
    await flush();
    expect(screen.getByLabelText("Enter password to connect bot to server (required after restart)")).toBeTruthy();
    expect(screen.queryByTestId("keyring-unavailable")?.textContent ?? null).toBe(notice);
  });

  it("opens the handed-over addresses through the host, and in a window when that fails", async () => {
    window.__KESTRUN_PAGE_SETTINGS__ = { APP_DOWNLOAD_URL: "http://127.0.0.1:9/app", WEB_CHAT_URL: "http://127.0.0.1:9/web" } as never;
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    try {
      let fail = false;
      const h = host({ open_url: () => (fail ? Promise.reject("no opener") : null) });
      const onReferral = vi.fn();
      renderPage({ onReferral });
      await flush();
      fireEvent.click(button("Download App"));
      fireEvent.click(button("Chat Online"));
      await flush();
      expect(h.callsOf("open_url")).toEqual([{ url: "http://127.0.0.1:9/app" }, { url: "http://127.0.0.1:9/web" }]);
      fail = true;
      fireEvent.click(button("Chat Online"));
      await flush();
      expect(open).toHaveBeenCalledWith("http://127.0.0.1:9/web", "_blank", "noopener");
      fireEvent.click(screen.getByTestId("referral-banner"));
      expect(onReferral).toHaveBeenCalled();
    } finally {
      delete window.__KESTRUN_PAGE_SETTINGS__;
    }
  });

  it("shows no referral banner without onReferral", async () => {
    host();
    renderPage();
    await flush();
    expect(screen.queryByTestId("referral-banner")).toBeNull();
  });
});

describe("MainPage during a restart for the account signed in", () => {
  const state = () => screen.getByTestId("gateway-state").getAttribute("data-state");
  // What the page shows: its state, the line of the restart for the account, Retry.
  const seen = () => [state(), screen.queryByTestId("account-restart") !== null, screen.queryByRole("button", { name: "Retry" }) !== null];
  const RESTARTING = ["starting", true, false];

  // The page with the events the panel sends for a restart for the account: the old
  // gateway's end, the new one's launch, the restart's start made; `answer` ends the switch.
  async function restartWatched() {
    let status: object = online;
    let answer: (value: unknown) => void = () => {};
    const h = host({ get_gateway_status: () => status, switch_gateway_account: () => new Promise((done) => (answer = done)) });
    renderHook(() => useGatewayStatusEvents());
    renderPage();
    await flush();
    let seq = 0;
    const emit = async (event: object, now?: object) => {
      if (now) status = now;
      act(() => h.emit("gateway-status", { seq: ++seq, ...event }));
      await flush();
    };
    return { emit, answer: (value: unknown) => answer(value) };
  }

  it("the tab that switched reads a start from the switch until the gateway answers, never offline with Retry", async () => {
    vi.useFakeTimers();
    const { emit, answer } = await restartWatched();
    expect(seen()).toEqual(["online", false, false]);
    let switched: Promise<void> = Promise.resolve();
    act(() => void (switched = useAppStore.getState().followAccountInGateway("token", "0xabc")));
    await emit({ state: "account-restart", phase: "begun" });
    await emit({ state: "stopped", pid: 10, code: null, signal: 15, lastLines: [] }, offline);
    expect(seen()).toEqual(RESTARTING);
    await emit({ state: "started", pid: 11 });
    await emit({ state: "account-restart", phase: "done" });
    await act(async () => {
      answer({ changed: true, restarted: true });
      await switched;
    });
    // Launched, not answering yet: still the restart.
    expect(seen()).toEqual(RESTARTING);
    await advance(5000);
    expect(seen()).toEqual(RESTARTING);
    await emit({ state: "ready", pid: 11 }, online);
    expect(seen()).toEqual(["online", false, false]);
  });

  it("the switch's own wait reads as a start before the panel tells of any restart", async () => {
    vi.useFakeTimers();
    await restartWatched();
    act(() => useAppStore.setState({ gatewayStatus: offline as GatewayStatus }));
    expect(seen()[0]).toBe("offline");
    act(() => void useAppStore.getState().followAccountInGateway("token", "0xabc"));
    await flush();
    expect(seen()).toEqual(RESTARTING);
  });

  it("another tab reads the whole restart as a start, and a failed one as offline with its reason", async () => {
    vi.useFakeTimers();
    const { emit } = await restartWatched();
    await emit({ state: "account-restart", phase: "begun" });
    await emit({ state: "stopped", pid: 10, code: null, signal: 15, lastLines: [] }, offline);
    expect(seen()).toEqual(RESTARTING);
    await emit({ state: "started", pid: 11 });
    await emit({ state: "account-restart", phase: "done" });
    expect(seen()).toEqual(RESTARTING);
    await emit({ state: "ready", pid: 11 }, online);
    expect(seen()).toEqual(["online", false, false]);

    await emit({ state: "account-restart", phase: "begun" });
    await emit({ state: "stopped", pid: 11, code: null, signal: 15, lastLines: [] }, offline);
    expect(seen()).toEqual(RESTARTING);
    await emit({ state: "account-restart", phase: "failed", error: "Port 18789 is in use" });
    expect(seen()).toEqual(["offline", false, true]);
    expect(screen.getByTestId("gateway-failure").textContent).toContain("Port 18789 is in use");
  });

  it("a gateway that ends on its own during the restart ends it: offline with its code", async () => {
    vi.useFakeTimers();
    const { emit } = await restartWatched();
    await emit({ state: "account-restart", phase: "begun" });
    await emit({ state: "stopped", pid: 10, code: null, signal: 15, lastLines: [] }, offline);
    await emit({ state: "started", pid: 11 });
    await emit({ state: "account-restart", phase: "done" });
    await emit({ state: "exited", pid: 11, code: 1, signal: 0, lastLines: [] });
    expect(seen()).toEqual(["offline", false, true]);
  });
});
