import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { useLanguageStore } from "./i18n";
import { clearLogEntries, getLogEntries } from "./lib/logger/logger";
import { useAppStore, type GatewayStatus } from "./store/appStore";
import { APP_CHUNKS_TIMEOUT_MS, loadAppChunks } from "./test/appChunks";
import { installMockHost, type Handler } from "./test/mockHost";

const WALLET = JSON.stringify({ address: "0x" + "a".repeat(40), publicKey: "0x04" });

function host(extra: Record<string, Handler> = {}) {
  return installMockHost({
    "plugin:app|version": () => "1.0.19",
    "plugin:window|set_title": () => null,
    "plugin:window|destroy": () => null,
    "plugin:event|listen": () => 1,
    start_gateway: () => null,
    get_gateway_status: () => ({ running: true, native_running: true }),
    load_crash_session: () => null,
    ...extra,
  });
}

// The pages and the root's other chunks are fetched on demand; compiling them once up front
// keeps each test's wait to its own work.
beforeAll(loadAppChunks, APP_CHUNKS_TIMEOUT_MS);

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  useLanguageStore.getState().setLocale("en");
  clearLogEntries();
  // The service is never reached from here: the account's loads fail at once.
  vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(() => vi.unstubAllGlobals());

describe("which page", () => {
  const cases: Array<[string, boolean, boolean, string]> = [
    ["nothing stored", false, false, "wallet-setup"],
    ["a wallet record without a token", true, false, "wallet-setup"],
    ["a token without a wallet record", false, true, "wallet-setup"],
    ["a wallet record and a token", true, true, "main-page"],
  ];
  it.each(cases)("%s shows %s", async (_name, wallet, token, testId) => {
    host();
    if (wallet) localStorage.setItem("drumvale_wallet", WALLET);
    if (token) localStorage.setItem("drumvale_auth_token", "tok");
    render(<App />);
    await screen.findByTestId(testId);
    if (testId === "wallet-setup") expect(screen.getByTestId("wallet-choose")).toBeTruthy();
  });

  it("starts the gateway on entering main, unless it is already starting", async () => {
    localStorage.setItem("drumvale_wallet", WALLET);
    localStorage.setItem("drumvale_auth_token", "tok");
    const first = host({ get_gateway_status: () => ({ running: false, native_running: false }) });
    const { unmount } = render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(first.callsOf("start_gateway")).toEqual([{ foreground: false, kestrunToken: "tok" }]));
    unmount();

    useAppStore.setState({ gatewayStarting: true });
    const second = host();
    render(<App />);
    await screen.findByTestId("main-page");
    await act(async () => {});
    expect(second.callsOf("start_gateway")).toEqual([]);
  });

  it("logs the start, warns when no key is in the credential store, and sets the title", async () => {
    localStorage.setItem("drumvale_wallet", WALLET);
    localStorage.setItem("drumvale_auth_token", "tok");
    const h = host();
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() =>
      expect(h.callsOf("plugin:window|set_title")).toContainEqual({ title: "Kestrun Drumvale Panel v1.0.19" }),
    );
    await waitFor(() =>
      expect(getLogEntries().map((e) => e.message)).toContain(
        "No private key in OS keyring — device registration will need manual unlock",
      ),
    );
    expect(getLogEntries()[0]).toMatchObject({ category: "Auth", message: "App initialized" });

    act(() => useLanguageStore.getState().setLocale("zh-CN"));
    const zhTitle = useLanguageStore.getState().translations.common.windowTitle;
    await waitFor(() => expect(h.callsOf("plugin:window|set_title")).toContainEqual({ title: `${zhTitle} v1.0.19` }));
  });
});

// The page after a reload with the bot running, and at a first start on a slow machine:
// the status and the desired state answer late. Nothing says "Bot Offline" meanwhile, a
// running gateway gets no second start, and one not running gets exactly one.
describe("a slow first status", () => {
  function slowHost(running: boolean) {
    const late: Array<() => void> = [];
    const answerLate = (value: unknown) => () => new Promise((resolve) => late.push(() => resolve(value)));
    const h = host({
      get_gateway_status: answerLate({ running, native_running: running, mode: running ? "native" : null }),
      get_desired_gateway_state: answerLate(running ? "running" : "stopped"),
      start_gateway: () => "Gateway starting...",
    });
    return { h, answerAll: () => late.splice(0).forEach((answer) => answer()) };
  }

  // Every text the page showed, as it changed.
  function watchTexts(): { seen: string[]; stop: () => void } {
    const seen: string[] = [];
    const observer = new MutationObserver(() => seen.push(document.body.textContent ?? ""));
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    return { seen, stop: () => observer.disconnect() };
  }

  it.each([
    ["a reload with the bot running", true, 0, "Bot Online"],
    ["a first start", false, 1, "Starting Bot..."],
  ])("%s shows no Bot Offline", async (_name, running, starts, shown) => {
    localStorage.setItem("drumvale_wallet", WALLET);
    localStorage.setItem("drumvale_auth_token", "tok");
    const { h, answerAll } = slowHost(running);
    const texts = watchTexts();
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(h.callsOf("get_gateway_status").length).toBeGreaterThan(0));
    await act(async () => {});
    expect(screen.getByTestId("gateway-state").textContent).toContain("Checking Bot...");
    expect(h.callsOf("start_gateway")).toEqual([]);

    act(answerAll);
    await waitFor(() => expect(screen.getByTestId("gateway-state").textContent).toContain(shown));
    act(answerAll);
    await act(async () => {});
    expect(h.callsOf("start_gateway")).toHaveLength(starts);
    if (!running) {
      // The gateway comes up: its "ready" event.
      act(() => h.emit("gateway-status", { state: "ready", seq: 1, pid: 4242 }));
      await waitFor(() => expect(screen.getByTestId("gateway-state").textContent).toContain("Bot Online"));
    }
    texts.stop();
    expect(texts.seen.filter((text) => text.includes("Bot Offline"))).toEqual([]);
    expect(screen.queryByText("Retry")).toBeNull();
  });
});

describe("closing", () => {
  const running = (native: boolean) => ({ running: true, native_running: native }) as GatewayStatus;

  it("stops a natively running gateway, then closes, on the host's close request", async () => {
    const h = host({ stop_gateway: () => null });
    render(<App />);
    await screen.findByTestId("wallet-setup");
    await waitFor(() => expect(h.listenerCount("kestrun://close-requested")).toBe(1));
    useAppStore.setState({ gatewayStatus: running(true) });
    h.emit("kestrun://close-requested", {});
    await waitFor(() => expect(h.callsOf("plugin:window|destroy")).toHaveLength(1));
    const order = h.calls.map((c) => c.cmd).filter((c) => c === "stop_gateway" || c === "plugin:window|destroy");
    expect(order).toEqual(["stop_gateway", "plugin:window|destroy"]);
  });
});

// The browser mode's page whose key the panel refuses (it ended, or restarted with another
// key): the pages give way to a translated notice saying how to reach the running panel,
// with no Retry that would be refused again.
describe("a panel that refuses this page", () => {
  afterEach(() => {
    delete window.__KESTRUN_PANEL_GONE__;
  });

  it("shows the notice in the user's language, whether the refusal came before or after the start", async () => {
    host();
    localStorage.setItem("drumvale_wallet", WALLET);
    localStorage.setItem("drumvale_auth_token", "tok");
    render(<App />);
    await screen.findByTestId("main-page");
    act(() => {
      window.__KESTRUN_PANEL_GONE__ = true;
      window.dispatchEvent(new Event("kestrun:panel-gone"));
    });
    const notice = await screen.findByTestId("panel-gone");
    expect(notice.textContent).toContain("This page has lost its panel");
    expect(notice.textContent).toContain('"ui-server:"');
    expect(screen.queryByTestId("main-page")).toBeNull();
    expect(screen.queryByText("Retry")).toBeNull();
    expect(notice.textContent).not.toContain("forbidden");

    act(() => useLanguageStore.getState().setLocale("ja"));
    const ja = useLanguageStore.getState().translations.common;
    await waitFor(() => expect(screen.getByTestId("panel-gone").textContent).toContain(ja.panelGoneTitle));
  });

  it("shows it at once when the refusal came before the page mounted", async () => {
    host();
    window.__KESTRUN_PANEL_GONE__ = true;
    render(<App />);
    await screen.findByTestId("panel-gone");
    expect(screen.queryByTestId("wallet-setup")).toBeNull();
  });

  it("a page opened without a key says the key is missing and where the address is, not that a panel ended", async () => {
    host();
    window.__KESTRUN_PANEL_GONE__ = true;
    window.__KESTRUN_PANEL_KEY_MISSING__ = true;
    render(<App />);
    const notice = await screen.findByTestId("panel-gone");
    expect(notice.textContent).toContain("This page has no key to the panel");
    expect(notice.textContent).toContain('"ui-server:"');
    expect(notice.textContent).not.toMatch(/ended|restarted|lost its panel/);
    delete window.__KESTRUN_PANEL_KEY_MISSING__;
  });

  // A new start of the panel stopped the gateway (its desired state "stopped"): the tab goes
  // on as a page just opened there, which starts it on entering the main page.
  it("the running panel's address typed into the tab brings the pages back, with what the new panel says, and starts its gateway", async () => {
    // The new panel numbers its events from one again: its first status is no older view.
    let status = { running: true, native_running: true, seq: 9 } as GatewayStatus;
    const h = host({ get_gateway_status: () => status, get_desired_gateway_state: () => "stopped" });
    localStorage.setItem("drumvale_wallet", WALLET);
    localStorage.setItem("drumvale_auth_token", "tok");
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(useAppStore.getState().gatewayStatus?.seq).toBe(9));
    useAppStore.setState({ gatewaySeq: 9 });
    act(() => {
      window.__KESTRUN_PANEL_GONE__ = true;
      window.dispatchEvent(new Event("kestrun:panel-gone"));
    });
    await screen.findByTestId("panel-gone");
    status = { running: false, native_running: false, seq: 1 } as GatewayStatus;
    const reads = h.callsOf("get_gateway_status").length;
    expect(h.callsOf("start_gateway")).toEqual([]);
    // What the transport says once the panel took the new key.
    act(() => {
      window.dispatchEvent(new Event("kestrun:panel-key"));
      window.__KESTRUN_PANEL_GONE__ = false;
      window.dispatchEvent(new Event("kestrun:panel-gone"));
    });
    await screen.findByTestId("main-page");
    expect(screen.queryByTestId("panel-gone")).toBeNull();
    await waitFor(() => expect(h.callsOf("start_gateway")).toEqual([{ foreground: false, kestrunToken: "tok" }]));
    expect(screen.getByTestId("gateway-state").getAttribute("data-state")).toBe("starting");
    expect(h.callsOf("get_gateway_status").length).toBeGreaterThan(reads);
    expect(useAppStore.getState().gatewaySeq).toBe(0);
  });
});

// The browser mode's page whose panel stops answering (it ended, or a crash restart is under
// way): a translated word over the page, the bot's status unknown and no start meanwhile;
// when the panel answers again (a new run numbers its events from one again) the page reads
// the status afresh and goes on.
describe("a panel that stops answering", () => {
  const NOT_REACHED = "The panel this page talked to is not running or cannot be reached";
  let down = false;
  const reach = (unreachable: boolean) =>
    act(() => {
      down = unreachable;
      window.__KESTRUN_PANEL_UNREACHABLE__ = unreachable;
      window.dispatchEvent(new Event("kestrun:panel-reach"));
    });
  // Every command fails as the transport fails it while the panel does not answer.
  const answering = (handlers: Record<string, Handler>) =>
    Object.fromEntries(
      Object.entries(handlers).map(([cmd, handler]) => [
        cmd,
        (args: Record<string, unknown>) => {
          if (down) throw NOT_REACHED;
          return handler(args);
        },
      ]),
    );
  const stateShown = () => screen.getByTestId("gateway-state").getAttribute("data-state");

  beforeEach(() => {
    down = false;
    localStorage.setItem("drumvale_wallet", WALLET);
    localStorage.setItem("drumvale_auth_token", "tok");
  });
  afterEach(() => {
    delete window.__KESTRUN_PANEL_UNREACHABLE__;
    vi.useRealTimers();
  });

  it("says so in the user's language, reads the bot's status unknown, and reads it afresh when the panel is back", async () => {
    let status: GatewayStatus = { running: true, native_running: true, seq: 9 } as GatewayStatus;
    host(answering({ get_gateway_status: () => status, get_desired_gateway_state: () => "running" }));
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(stateShown()).toBe("online"));
    useAppStore.setState({ gatewaySeq: 9 });

    reach(false);
    expect(screen.queryByTestId("panel-unreachable")).toBeNull();
    reach(true);
    const banner = await screen.findByTestId("panel-unreachable");
    expect(banner.textContent).toContain("The panel is not running");
    expect(banner.textContent).toContain("kestrun-panel --serve-ui");
    expect(stateShown()).toBe("unknown");
    expect(screen.getByTestId("gateway-state").textContent).toContain("Bot status unknown");
    expect(screen.queryByText("Bot Online")).toBeNull();
    expect(screen.queryByText("Retry")).toBeNull();
    expect(screen.getByTestId("main-page")).toBeTruthy();
    act(() => useLanguageStore.getState().setLocale("ja"));
    const ja = useLanguageStore.getState().translations;
    await waitFor(() => expect(screen.getByTestId("panel-unreachable").textContent).toContain(ja.common.panelUnreachableTitle));
    expect(screen.getByTestId("gateway-state").textContent).toContain(ja.botStatus.unknown);
    act(() => useLanguageStore.getState().setLocale("en"));

    // A new run of the panel: the gateway outlived the old one, the events count from one.
    status = { running: true, native_running: true, uptime: "2m", seq: 1 } as GatewayStatus;
    reach(false);
    await waitFor(() => expect(screen.queryByTestId("panel-unreachable")).toBeNull());
    expect(stateShown()).toBe("online");
    expect(screen.getByTestId("uptime").textContent).toContain("2m");
  });

  it("starts no gateway while the panel does not answer", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const h = host(
      answering({
        get_gateway_status: () => ({ running: false, native_running: false }),
        get_desired_gateway_state: () => "running",
        is_gateway_port_alive: () => false,
        start_gateway: () => null,
      }),
    );
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(h.callsOf("start_gateway")).toHaveLength(1));
    await waitFor(() => expect(useAppStore.getState().gatewayDesiredState).toBe("running"));
    reach(true);
    await screen.findByTestId("panel-unreachable");
    await act(() => vi.advanceTimersByTimeAsync(5 * 60_000));
    expect(h.callsOf("start_gateway")).toHaveLength(1);
    expect(screen.queryByTestId("restart-attempt")).toBeNull();
  });

  // A stop signal: the panel says "panel-stopping" before it stops the gateway, whose end
  // then follows; the page never reads that as an offline bot with Retry.
  it("a panel stopping says so at once, the gateway's end read as nothing, then that it is not running", async () => {
    const h = host(answering({ get_gateway_status: () => ({ running: true, native_running: true }), get_desired_gateway_state: () => "running" }));
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(stateShown()).toBe("online"));
    act(() => h.emit("panel-stopping", { signal: 15 }));
    const banner = await screen.findByTestId("panel-unreachable");
    expect(banner.textContent).toContain("The panel is stopping");
    expect(stateShown()).toBe("unknown");
    act(() => h.emit("gateway-status", { state: "stopped", seq: 5, pid: 10, code: null, signal: 15, lastLines: [] }));
    expect(stateShown()).toBe("unknown");
    expect(screen.queryByText("Retry")).toBeNull();
    expect(screen.queryByText("Bot Offline")).toBeNull();
    reach(true);
    await waitFor(() => expect(screen.getByTestId("panel-unreachable").textContent).toContain("The panel is not running"));
    expect(screen.queryByText("Retry")).toBeNull();
    reach(false);
    await waitFor(() => expect(screen.queryByTestId("panel-unreachable")).toBeNull());
  });

  // The panel cut the page's event stream (it fell too far behind) and answered all along:
  // once the stream is open again the page reads what it missed, with no banner and nothing
  // forgotten; a page stopping reads nothing then.
  it("a page whose event stream was cut reads the status again, saying nothing", async () => {
    let status = { running: true, native_running: true, seq: 9 } as GatewayStatus;
    const h = host(answering({ get_gateway_status: () => status, get_desired_gateway_state: () => "running" }));
    render(<App />);
    await screen.findByTestId("main-page");
    await waitFor(() => expect(stateShown()).toBe("online"));
    useAppStore.setState({ gatewaySeq: 9 });
    status = { running: false, native_running: false, seq: 12 } as GatewayStatus;
    act(() => {
      window.dispatchEvent(new Event("kestrun:events-missed"));
    });
    await waitFor(() => expect(stateShown()).toBe("offline"));
    expect(screen.queryByTestId("panel-unreachable")).toBeNull();
    expect(useAppStore.getState().gatewaySeq).toBe(9);
    act(() => h.emit("panel-stopping", { signal: 15 }));
    await screen.findByTestId("panel-unreachable");
    const reads = h.callsOf("get_gateway_status").length;
    act(() => {
      window.dispatchEvent(new Event("kestrun:events-missed"));
    });
    expect(h.callsOf("get_gateway_status")).toHaveLength(reads);
    expect(screen.getByTestId("panel-unreachable").textContent).toContain("The panel is stopping");
  });
});
