import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installMockHost, type Handler } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";
import { useLanguageStore } from "../../i18n";
import { CHANNELS_REFRESH_MS, ChannelsPage } from "./ChannelsPage";
import { ChannelCard } from "./ChannelCard";
import { readChannel } from "./channelView";

const account = (id: string, more: Record<string, unknown> = {}) => ({ id, enabled: true, configured: true, linked: false, connected: false, ...more });
const LISTING = [
  { channel: "telegram", label: "Telegram", accounts: [account("main", { name: "Main bot" }), account("spare", { configured: false })] },
  { channel: "discord", label: "Discord", accounts: [account("default", { configured: false })] },
  { channel: "kestrun", label: "kestrun", accounts: [] },
];

function host(extra: Record<string, Handler> = {}) {
  return installMockHost({ list_channels: () => LISTING, get_gateway_status: () => ({ running: false }), ...extra });
}
const flush = () => act(async () => {});

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  act(() => useLanguageStore.getState().setLocale("en"));
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("ChannelsPage", () => {
  it("splits connected and available channels and shows the gateway notice", async () => {
    host();
    render(<ChannelsPage />);
    await flush();
    const card = within(screen.getByTestId("channel-card-telegram"));
    expect(card.getByText("1 account")).toBeTruthy();
    expect(card.getByText("Main bot")).toBeTruthy();
    expect(card.getByText("Configured (not linked)")).toBeTruthy();
    expect(card.queryByText("spare")).toBeNull();
    expect(screen.queryByTestId("channel-card-discord")).toBeNull();
    expect(screen.getByText(/Gateway is not running/)).toBeTruthy();

    fireEvent.click(screen.getByTestId("available-discord"));
    expect(screen.getByRole("dialog", { name: "Connect Discord" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByTestId("available-kestrun"));
    expect(screen.queryByRole("dialog", { name: "Connect Discord" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "Download App" });
    expect(within(dialog).getByText("Chat Online")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByTestId("available-kestrun"));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each<[string, boolean]>([
    ["with nothing listed before: the catalogue stays on offer", false],
    ["after a good listing: what it gave stays", true],
  ])("an unreadable configuration shows the reader's error and the file, %s, and recovers", async (_, listedBefore) => {
    const BROKEN = "Failed to parse /home/u/.drumvale/drumvale.json: expected value at line 3";
    let broken = !listedBefore;
    const mock = host({
      list_channels: () => (broken ? Promise.reject(BROKEN) : LISTING),
      get_config_path_info: () => "/home/u/.drumvale/drumvale.json",
      add_channel_account: () => Promise.reject(BROKEN),
    });
    render(<ChannelsPage />);
    await flush();
    if (listedBefore) {
      broken = true;
      fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
      await flush();
    }
    const box = screen.getByTestId("channels-config-error");
    expect(box.textContent).toContain("The channel configuration cannot be read");
    expect(box.textContent).toContain(BROKEN);
    expect(box.textContent).toContain("Configuration file: /home/u/.drumvale/drumvale.json");
    expect(screen.queryByText("No Channels Configured")).toBeNull();
    expect(screen.getByTestId("available-discord")).toBeTruthy();
    expect(mock.callsOf("get_config_path_info")).toHaveLength(1);

    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await flush();
    expect(screen.queryByTestId("channels-config-error")).toBeNull();
    expect(screen.getByTestId("channel-card-telegram")).toBeTruthy();
  });

  it("refreshes every 10 seconds and stops when the tab goes", async () => {
    vi.useFakeTimers();
    const mock = host();
    const view = render(<ChannelsPage />);
    await act(async () => vi.advanceTimersByTimeAsync(CHANNELS_REFRESH_MS * 2));
    expect(mock.callsOf("list_channels")).toHaveLength(3);
    expect(mock.callsOf("get_gateway_status")).toHaveLength(3);
    view.unmount();
    await act(async () => vi.advanceTimersByTimeAsync(CHANNELS_REFRESH_MS * 3));
    expect(mock.callsOf("list_channels")).toHaveLength(3);
  });

  it("shows the empty notice when nothing is listed", async () => {
    installMockHost({ list_channels: () => [], get_gateway_status: () => ({ running: true }) });
    render(<ChannelsPage />);
    await flush();
    expect(screen.getByText("No Channels Configured")).toBeTruthy();
    expect(screen.queryByText(/Gateway is not running/)).toBeNull();
  });
});

describe("ChannelCard", () => {
  const telegram = readChannel({
    channel: "telegram",
    label: "Telegram",
    accounts: [account("main"), account("work", { linked: true, enabled: false, name: "Work" })],
  });

  it.each([
    [{ connected: true, linked: true }, "Connected"],
    [{ linked: true }, "Linked (not connected)"],
    [{}, "Configured (not linked)"],
    [{ configured: false }, "Not configured"],
  ])("reads the status of %o", (flags, text) => {
    render(<ChannelCard channel={readChannel({ channel: "x", accounts: [account("a", flags)] })} onLogin={() => {}} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("toggles, logs out and logs in through the menu, one menu at a time", async () => {
    const mock = installMockHost({ set_channel_enabled: () => null, channel_logout: () => null, list_channels: () => [] });
    const onLogin = vi.fn();
    render(<ChannelCard channel={telegram} onLogin={onLogin} />);
    fireEvent.click(screen.getByRole("button", { name: "Disable" }));
    fireEvent.click(screen.getByRole("button", { name: "Enable" }));
    await flush();
    expect(mock.callsOf("set_channel_enabled")).toEqual([
      { channel: "telegram", accountId: "main", enabled: false },
      { channel: "telegram", accountId: "work", enabled: true },
    ]);
    const [mainMenu, workMenu] = screen.getAllByRole("button", { name: "Account menu" });
    fireEvent.click(mainMenu);
    fireEvent.click(workMenu);
    expect(screen.getAllByRole("menu")).toHaveLength(1);
    fireEvent.click(screen.getByRole("menuitem", { name: "Logout" }));
    await flush();
    expect(mock.callsOf("channel_logout")).toEqual([{ channel: "telegram", accountId: "work" }]);
    fireEvent.click(mainMenu);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(mainMenu);
    fireEvent.click(screen.getByRole("menuitem", { name: "Login" }));
    expect(onLogin).toHaveBeenCalledWith("main");
  });

  it.each([
    [false, 0],
    [true, 1],
  ])("removes only when the confirmation answers %s", async (answer, removals) => {
    const mock = installMockHost({ remove_channel_account: () => null, list_channels: () => [] });
    const confirm = vi.fn(async () => answer);
    render(<ChannelCard channel={telegram} onLogin={() => {}} confirm={confirm} />);
    fireEvent.click(screen.getAllByRole("button", { name: "Account menu" })[1]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Remove" }));
    await flush();
    expect(confirm).toHaveBeenCalledWith("Are you sure you want to remove Work?");
    expect(mock.callsOf("remove_channel_account")).toHaveLength(removals);
  });

  it("keeps a failed toggle to the console", async () => {
    installMockHost({ set_channel_enabled: () => Promise.reject("locked") });
    render(<ChannelCard channel={telegram} onLogin={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Disable" }));
    await flush();
    expect(console.error).toHaveBeenCalledWith("Failed to toggle channel:", "locked");
  });
});
