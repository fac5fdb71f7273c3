import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hostWithFetch, json } from "../account/testSupport";
import { WALLET_KEY } from "../account/wallet";
import { useLanguageStore } from "../../i18n";
import en from "../../i18n/locales/en.json";
import ja from "../../i18n/locales/ja.json";
import { installMockHost, type Handler } from "../../test/mockHost";
import { ConfigTab } from "./ConfigTab";

const s = en.settings;
const TOOLS = [
  { name: "pdftotext (Poppler)", command: "pdftotext", installed: true, formats: [".pdf"], apt_package: "poppler-utils" },
  { name: "ssconvert (Gnumeric)", command: "ssconvert", installed: false, formats: [".xls", ".xlsx"], apt_package: "gnumeric" },
];
const ALL_THERE = TOOLS.map((tool) => ({ ...tool, installed: true }));
const HARDWARE = {
  cpu_arch: "x86_64", cpu_model: "Some CPU", is_apple_silicon: false, gpu_name: "Intel UHD Graphics",
  has_capable_gpu: false, ram_gb: 15.6, disk_free_gb: 120.4, recommended_mode: "basic",
};
const QMD_THERE = { installed: true, version: "1.2.3", path: "/home/u/.bun/bin/qmd" };

// Opens the tab on a host whose gateway configuration is `config` (dotted path → value; a
// path that is not there fails as the native read does).
function openTab(config: Record<string, unknown> = {}, handlers: Record<string, Handler> = {}) {
  const host = installMockHost({
    get_autostart: () => false,
    set_autostart: () => null,
    check_doc_tools: () => TOOLS,
    check_qmd_status: () => ({ installed: false, version: null, path: null }),
    detect_hardware: () => HARDWARE,
    get_config_value: ({ path }) => {
      if (!(String(path) in config)) throw `Path not found: ${path}`;
      return config[String(path)];
    },
    set_config_value: ({ path, value }) => {
      config[String(path)] = value;
      return null;
    },
    setup_qmd_index: () => "status",
    ...handlers,
  });
  const { unmount } = render(<ConfigTab onLogout={vi.fn()} />);
  return { host, config, unmount };
}

const modeButton = (label: string) => screen.getByRole("button", { name: label });
const pressedMode = () => screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent);
const progressEvent = (step: string, progress: number, message: string, completed = false, error: string | null = null) => ({
  step, progress, message, completed, error,
});

beforeEach(() => useLanguageStore.getState().setLocale("en"));
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the configuration tab", () => {
  it("shows its sections in order, reading everything once when it opens", async () => {
    const { host } = openTab({ "memory.backend": "builtin" });
    await screen.findByRole("switch", { name: s.autostart });
    const headings = screen.getAllByRole("heading").map((h) => h.textContent);
    expect(headings).toEqual([s.title, s.autostart, s.language, s.docTools, s.qmd, s.qmdHardwareTitle, s.qmdModeTitle]);
    expect(screen.getByText("Configuration")).toBeTruthy();
    expect(screen.getByText(en.wallet.noWallet)).toBeTruthy();
    for (const cmd of ["get_autostart", "check_doc_tools", "check_qmd_status", "detect_hardware"]) expect(host.callsOf(cmd)).toHaveLength(1);
    expect(host.listenerCount("install-progress")).toBe(2);
  });

  it("reads unreadable answers as each section's defaults", async () => {
    const { host } = openTab(
      { "memory.backend": { odd: true } },
      {
        get_autostart: () => "yes",
        check_qmd_status: () => 42,
        detect_hardware: () => "garbage",
        check_doc_tools: () => ({ not: "a list" }),
      },
    );
    const autostart = await screen.findByRole("switch", { name: s.autostart });
    expect(autostart.getAttribute("aria-checked")).toBe("false");
    await waitFor(() => expect(screen.queryByText(s.qmdHardwareLoading)).toBeNull());
    expect(screen.queryByTestId("hardware")).toBeNull();
    expect(screen.getByTestId("qmd-status").textContent).toBe(`QMD: ${s.qmdNotInstalled}`);
    expect(pressedMode()).toEqual([s.qmdModeOff]);
    expect(screen.queryByText(s.docToolsAllInstalled)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(host.callsOf("get_config_value")).toEqual([{ path: "memory.backend" }]);
  });

  it("counts a failed read of the autostart value as off", async () => {
    openTab({}, { get_autostart: () => Promise.reject("Failed to run reg query: boom") });
    expect((await screen.findByRole("switch", { name: s.autostart })).getAttribute("aria-checked")).toBe("false");
  });
});

it("shows its heading and the wallet cards in the language's own words", async () => {
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04", isLocked: false }));
  hostWithFetch(() => json(200, { status: "none" }), { get_autostart: () => false });
  useLanguageStore.getState().setLocale("ja");
  render(<ConfigTab onLogout={vi.fn()} />);
  const wallet = await screen.findByTestId("wallet-section");
  expect(screen.getByText(ja.nav.config)).toBeTruthy();
  expect(within(wallet).getByText(ja.wallet.exportWallet)).toBeTruthy();
  expect(within(wallet).getByText(ja.wallet.logoutDesc)).toBeTruthy();
  expect(within(wallet).getByRole("button", { name: ja.wallet.logout })).toBeTruthy();
  expect(within(wallet).queryByText(/Export Wallet|Close/)).toBeNull();
  vi.unstubAllGlobals();
});

describe("autostart", () => {
  it("switches on through the native side, the switch disabled meanwhile", async () => {
    let answer!: (value: unknown) => void;
    const { host } = openTab({}, { set_autostart: () => new Promise((r) => (answer = r)) });
    const toggle = await screen.findByRole("switch", { name: s.autostart });
    fireEvent.click(toggle);
    expect(host.callsOf("set_autostart")).toEqual([{ enabled: true }]);
    expect(toggle.hasAttribute("disabled")).toBe(true);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    await act(async () => answer(null));
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toggle.hasAttribute("disabled")).toBe(false);
  });

  it("keeps the old value and writes a console line when the change fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    openTab({}, { get_autostart: () => true, set_autostart: () => Promise.reject("reg delete failed: denied") });
    const toggle = await screen.findByRole("switch", { name: s.autostart });
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(toggle);
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to set autostart:", "reg delete failed: denied"));
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toggle.hasAttribute("disabled")).toBe(false);
  });
});

describe("the memory search mode", () => {
  it.each([
    [{ "memory.backend": "builtin" }, s.qmdModeOff],
    [{ "memory.backend": "qmd", "memory.qmd.searchMode": "search" }, s.qmdModeBasic],
    [{ "memory.backend": "qmd", "memory.qmd.searchMode": "query" }, s.qmdModeFull],
    [{ "memory.backend": "qmd", "memory.qmd.searchMode": null }, s.qmdModeBasic],
    [{ "memory.backend": "qmd" }, s.qmdModeOff],
    [{}, s.qmdModeOff],
  ])("reads %j back as %s", async (config, shown) => {
    openTab({ ...config });
    await waitFor(() => expect(pressedMode()).toEqual([shown]));
  });

  it.each([
    [s.qmdModeOff, { "memory.backend": "builtin" }, []],
    [s.qmdModeBasic, { "memory.backend": "qmd", "memory.qmd.searchMode": "search" }, [{ mode: "basic" }]],
    [s.qmdModeFull, { "memory.backend": "qmd", "memory.qmd.searchMode": "query" }, [{ mode: "full" }]],
  ])("choosing %s writes %j, builds the index unawaited and confirms for two seconds", async (label, written, index) => {
    const { host, config } = openTab(
      { "memory.backend": "qmd", "memory.qmd.searchMode": "other" },
      { check_qmd_status: () => QMD_THERE, setup_qmd_index: () => new Promise(() => {}) },
    );
    await waitFor(() => expect(modeButton(s.qmdModeFull).hasAttribute("disabled")).toBe(false));
    vi.useFakeTimers();
    fireEvent.click(modeButton(label));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(host.callsOf("set_config_value")).toEqual(Object.entries(written).map(([path, value]) => ({ path, value })));
    expect(config).toMatchObject(written);
    expect(host.callsOf("setup_qmd_index")).toEqual(index);
    expect(pressedMode()).toEqual([label]);
    expect(screen.getByText(`${label} — OK`)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(screen.queryByText(`${label} — OK`)).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByText(`${label} — OK`)).toBeNull();
  });

  it("gives a second choice within the two seconds its own full two seconds", async () => {
    openTab({ "memory.backend": "builtin" }, { check_qmd_status: () => QMD_THERE });
    await waitFor(() => expect(modeButton(s.qmdModeFull).hasAttribute("disabled")).toBe(false));
    vi.useFakeTimers();
    fireEvent.click(modeButton(s.qmdModeBasic));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    fireEvent.click(modeButton(s.qmdModeFull));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(screen.queryByText(`${s.qmdModeFull} — OK`)).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByText(`${s.qmdModeFull} — OK`)).toBeNull();
  });

  it("leaves Basic and Full inert while the search tool is missing", async () => {
    const { host } = openTab({ "memory.backend": "builtin" });
    await screen.findByRole("button", { name: s.qmdInstall });
    for (const label of [s.qmdModeBasic, s.qmdModeFull]) {
      expect(modeButton(label).hasAttribute("disabled")).toBe(true);
      fireEvent.click(modeButton(label));
    }
    await act(async () => {});
    expect(host.callsOf("set_config_value")).toEqual([]);
    expect(pressedMode()).toEqual([s.qmdModeOff]);
  });

  it("shows a failed write in the error line and keeps the mode", async () => {
    openTab({ "memory.backend": "builtin" }, { check_qmd_status: () => QMD_THERE, set_config_value: () => Promise.reject("Failed to write config: full disk") });
    await waitFor(() => expect(modeButton(s.qmdModeBasic).hasAttribute("disabled")).toBe(false));
    fireEvent.click(modeButton(s.qmdModeBasic));
    expect((await screen.findByRole("alert")).textContent).toBe(`${s.qmdInstallFailed}: Failed to write config: full disk`);
    expect(pressedMode()).toEqual([s.qmdModeOff]);
  });

  it("uninstalling while full turns the mode off and the backend to builtin", async () => {
    let installed = true;
    const { host, config } = openTab(
      { "memory.backend": "qmd", "memory.qmd.searchMode": "query" },
      { check_qmd_status: () => (installed ? QMD_THERE : { installed: false }), uninstall_qmd: () => ((installed = false), null) },
    );
    await waitFor(() => expect(pressedMode()).toEqual([s.qmdModeFull]));
    expect(screen.getByTestId("qmd-status").textContent).toBe(`QMD: ✅ ${s.qmdInstalled} 1.2.3`);
    fireEvent.click(screen.getByRole("button", { name: s.qmdUninstall }));
    await waitFor(() => expect(pressedMode()).toEqual([s.qmdModeOff]));
    expect(config["memory.backend"]).toBe("builtin");
    expect(host.callsOf("set_config_value")).toEqual([{ path: "memory.backend", value: "builtin" }]);
    expect(screen.getByTestId("qmd-status").textContent).toBe(`QMD: ${s.qmdNotInstalled}`);
    expect(modeButton(s.qmdModeFull).hasAttribute("disabled")).toBe(true);
  });

  it("shows the machine and the mode it suits, and warns of full search without a capable graphics adapter", async () => {
    openTab({ "memory.backend": "qmd", "memory.qmd.searchMode": "query" }, { check_qmd_status: () => QMD_THERE });
    const box = await screen.findByTestId("hardware");
    expect(within(box).getByText("Some CPU (x86_64)")).toBeTruthy();
    expect(within(box).getByText("Intel UHD Graphics")).toBeTruthy();
    expect(within(box).getByText("16 GB")).toBeTruthy();
    expect(within(box).getByText("120 GB")).toBeTruthy();
    expect(within(box).getByText(`${s.qmdRecommended}: ${s.qmdModeBasic} — ${s.qmdRecommendedBasic}`)).toBeTruthy();
    await screen.findByText(s.qmdModeFullWarning);
  });
});

describe("installations", () => {
  it("follows the search tool's installation by its progress events", async () => {
    let status: unknown = { installed: false, version: null, path: null };
    const { host } = openTab({ "memory.backend": "builtin" }, { check_qmd_status: () => status, install_qmd: () => "/qmd" });
    fireEvent.click(await screen.findByRole("button", { name: s.qmdInstall }));
    await screen.findByRole("button", { name: s.qmdInstalling });
    act(() => host.emit("install-progress", progressEvent("doc-tools", 50, "not ours")));
    act(() => host.emit("install-progress", progressEvent("qmd", 30, "Installing QMD via Bun...")));
    expect(within(screen.getByTestId("progress")).getByText("30%")).toBeTruthy();
    expect(screen.queryByText("not ours")).toBeNull();
    status = QMD_THERE;
    act(() => host.emit("install-progress", progressEvent("qmd", 100, "QMD installed successfully", true)));
    await screen.findByText(s.qmdInstallSuccess);
    await waitFor(() => expect(screen.getByTestId("qmd-status").textContent).toContain("1.2.3"));
    expect(host.callsOf("setup_qmd_index")).toEqual([{ mode: "basic" }]);
    expect(screen.queryByTestId("progress")).toBeNull();
  });

  it.each([
    ["an error event", (emit: (p: unknown) => void) => emit(progressEvent("qmd", 0, "Installing", true, "bun install failed")), "bun install failed"],
    ["a refused call", () => {}, "Failed to install Bun: no digest"],
  ])("ends the search tool's installation at %s, showing its text", async (_name, after, text) => {
    const { host } = openTab({}, { install_qmd: () => (text.startsWith("Failed") ? Promise.reject(text) : new Promise(() => {})) });
    fireEvent.click(await screen.findByRole("button", { name: s.qmdInstall }));
    act(() => after((p) => host.emit("install-progress", p)));
    expect((await screen.findByRole("alert")).textContent).toBe(`${s.qmdInstallFailed}: ${text}`);
    expect(screen.getByRole("button", { name: s.qmdInstall })).toBeTruthy();
  });

  it("lists the document tools and installs the missing ones with their progress", async () => {
    let answer!: (value: unknown) => void;
    let rows: unknown = TOOLS;
    const { host } = openTab({}, { check_doc_tools: () => rows, install_doc_tools: () => new Promise((r) => (answer = r)) });
    const list = await screen.findByTestId("doc-tools");
    expect(within(list).getAllByRole("listitem").map((row) => row.textContent)).toEqual([
      `pdftotext (Poppler) (.pdf)${s.docToolsInstalled}`,
      `ssconvert (Gnumeric) (.xls, .xlsx)${s.docToolsMissing}`,
    ]);
    expect(screen.getByText("sudo apt-get install -y gnumeric catdoc")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: s.docToolsInstall }));
    expect(screen.getByRole("button", { name: s.qmdInstalling })).toBeTruthy();
    act(() => host.emit("install-progress", progressEvent("doc-tools", 30, "apt-get install gnumeric...")));
    expect(screen.getByRole("button", { name: "apt-get install gnumeric..." })).toBeTruthy();
    expect(within(screen.getByTestId("progress")).getByText("30%")).toBeTruthy();
    rows = ALL_THERE;
    act(() => host.emit("install-progress", progressEvent("doc-tools", 100, "Installation complete", true)));
    await screen.findByText(s.docToolsAllInstalled);
    expect(host.callsOf("check_doc_tools")).toHaveLength(2);
    await act(async () => answer(ALL_THERE));
    expect(screen.queryByRole("button", { name: s.docToolsInstall })).toBeNull();
  });

  it("shows a failed document-tool installation in the red box", async () => {
    const { host } = openTab({}, { install_doc_tools: () => new Promise(() => {}) });
    fireEvent.click(await screen.findByRole("button", { name: s.docToolsInstall }));
    act(() => host.emit("install-progress", progressEvent("doc-tools", 0, "Installation failed", true, "apt-get install failed: E: locked")));
    expect((await screen.findByRole("alert")).textContent).toBe("apt-get install failed: E: locked");
    expect(screen.getByRole("button", { name: s.docToolsInstall }).hasAttribute("disabled")).toBe(false);
  });

  it("stops listening when the tab closes", async () => {
    const { host, unmount } = openTab();
    await screen.findByRole("switch", { name: s.autostart });
    await waitFor(() => expect(host.listenerCount("install-progress")).toBe(2));
    unmount();
    await waitFor(() => expect(host.listenerCount("install-progress")).toBe(0));
  });
});
