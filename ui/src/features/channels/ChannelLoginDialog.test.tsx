import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installMockHost } from "../../test/mockHost";
import { useAppStore } from "../../store/appStore";
import { ChannelLoginDialog, SUCCESS_CLOSE_MS } from "./ChannelLoginDialog";
import { formatPairingCode, mentions515, pick } from "./loginTable";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const connect = () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect" })));

describe("ChannelLoginDialog token form", () => {
  it.each([
    ["telegram", { "Bot Token": "123:abc" }, { botToken: "123:abc" }],
    ["slack", { "Bot Token": "xoxb-1", "App Token": "xapp-2" }, { botToken: "xoxb-1", appToken: "xapp-2" }],
    ["matrix", { "Access Token": "syt_x" }, { token: "syt_x" }],
    ["line", { Token: "t" }, { botToken: "t" }],
  ])("%s sends its fields", async (channel, fields, config) => {
    const host = installMockHost({ enable_container_plugin: () => Promise.reject("Command enable_container_plugin not found"), add_channel_account: () => null, list_channels: () => [], get_gateway_status: () => ({ running: true }) });
    render(<ChannelLoginDialog channel={channel} onClose={() => {}} />);
    expect(screen.getByRole("button", { name: "Connect" })).toHaveProperty("disabled", true);
    for (const [label, value] of Object.entries(fields)) type(label, value);
    await connect();
    expect(host.callsOf("enable_container_plugin")).toEqual([{ pluginName: channel }]);
    expect(host.callsOf("add_channel_account")).toEqual([{ channel, accountId: "default", config }]);
    expect(screen.getByText("Connected!")).toBeTruthy();
  });

  it("asks for both Slack tokens before it connects", () => {
    installMockHost({ get_gateway_status: () => ({ running: true }) });
    render(<ChannelLoginDialog channel="slack" onClose={() => {}} />);
    type("Bot Token", "xoxb-1");
    expect(screen.getByRole("button", { name: "Connect" })).toHaveProperty("disabled", true);
  });

  it("closes 1.5 s after success, and never after an unmount", async () => {
    vi.useFakeTimers();
    installMockHost({ enable_container_plugin: () => null, add_channel_account: () => null, list_channels: () => [], get_gateway_status: () => ({}) });
    const onClose = vi.fn();
    const view = render(<ChannelLoginDialog channel="discord" accountId="work" onClose={onClose} />);
    type("Bot Token", "tok");
    await connect();
    await act(async () => vi.advanceTimersByTimeAsync(SUCCESS_CLOSE_MS - 1));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(onClose).toHaveBeenCalledTimes(1);

    const other = vi.fn();
    view.rerender(<ChannelLoginDialog key="again" channel="discord" onClose={other} />);
    type("Bot Token", "tok");
    await connect();
    view.unmount();
    await act(async () => vi.advanceTimersByTimeAsync(SUCCESS_CLOSE_MS * 2));
    expect(other).not.toHaveBeenCalled();
  });

  it("shows the command's error and returns to the form on Try Again", async () => {
    installMockHost({ enable_container_plugin: () => null, add_channel_account: () => Promise.reject("invalid token"), get_gateway_status: () => ({}) });
    render(<ChannelLoginDialog channel="telegram" onClose={() => {}} />);
    type("Bot Token", "bad");
    await connect();
    expect(screen.getByText("invalid token")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy();
  });

  it("shows only the header for OAuth channels and closes on Escape", () => {
    installMockHost({ get_gateway_status: () => ({}) });
    const onClose = vi.fn();
    render(<ChannelLoginDialog channel="msteams" onClose={onClose} />);
    expect(screen.getByRole("dialog", { name: "Connect MS Teams" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
  });
});

describe("login helpers", () => {
  it.each([
    ["Error 515: restart required", true],
    ["515", true],
    ["status 1515", false],
    ["code 5150", false],
  ])("%s mentions 515: %s", (message, expected) => {
    expect(mentions515(message)).toBe(expected);
  });

  it("formats pairing codes and picks the browser's language", () => {
    expect(formatPairingCode("ABCD1234")).toBe("ABCD-1234");
    expect(formatPairingCode("ABC123")).toBe("ABC123");
    expect(pick("Refresh", "刷新", "zh-TW")).toBe("刷新");
    expect(pick("Refresh", "刷新", "en-US")).toBe("Refresh");
  });
});
