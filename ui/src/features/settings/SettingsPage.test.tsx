import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTH_EXPIRES_AT_KEY, AUTH_TOKEN_KEY } from "../account/service/token";
import { hostWithFetch } from "../account/testSupport";
import { WALLET_KEY } from "../account/wallet";
import { useLanguageStore } from "../../i18n";
import en from "../../i18n/locales/en.json";
import zhTW from "../../i18n/locales/zh-TW.json";
import { SettingsPage, type SettingsPageProps } from "./SettingsPage";

const HOUR = 3_600_000;
const NOW = new Date("2026-03-01T12:00:00Z").getTime();

function storeWallet({ signedIn, expiresInMs }: { signedIn: boolean; expiresInMs?: number }) {
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0x" + "1".repeat(40), publicKey: "0x04", isLocked: false }));
  if (signedIn) localStorage.setItem(AUTH_TOKEN_KEY, "token");
  if (expiresInMs !== undefined) localStorage.setItem(AUTH_EXPIRES_AT_KEY, new Date(NOW + expiresInMs).toISOString());
}

function renderPage(overrides: Partial<SettingsPageProps> = {}) {
  const props: SettingsPageProps = {
    tab: "points",
    onTab: vi.fn(),
    onBack: vi.fn(),
    onLogout: vi.fn(),
    onBuyPoints: vi.fn(),
    onApprove: vi.fn(),
    usage: {} as SettingsPageProps["usage"],
    pointsTab: { points: 0, status: "loaded", isLoading: false, onRefresh: vi.fn(), needsApproval: false },
    servicePoints: 1234,
    ...overrides,
  };
  render(<SettingsPage {...props} />);
  return props;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
  vi.setSystemTime(NOW);
  hostWithFetch(() => new Promise(() => {}));
  useLanguageStore.getState().setLocale("en");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the settings frame", () => {
  it.each([
    ["en", en, ["Channels", "Skills", "Points", "Usage", "Smart Routing", "Configuration", "Referral"]],
    ["zh-TW", zhTW, [zhTW.nav.channels, zhTW.nav.skills, zhTW.nav.points, zhTW.nav.usage, zhTW.nav.apiKeys, zhTW.settings.title, zhTW.nav.referral]],
  ] as const)("lists the seven tabs in order, each with its icon (%s)", (code, table, names) => {
    useLanguageStore.getState().setLocale(code);
    renderPage();
    const tabs = within(screen.getByRole("tablist")).getAllByRole("tab");
    expect(tabs.map((tab) => tab.getAttribute("aria-label") ?? tab.textContent)).toEqual(names);
    for (const tab of tabs) expect(tab.querySelector("svg")).not.toBeNull();
    expect(screen.getByRole("tab", { name: names[2] }).getAttribute("aria-selected")).toBe("true");
    expect(tabs.filter((tab) => tab.getAttribute("aria-selected") === "true")).toHaveLength(1);
    expect(screen.getByRole("button", { name: table.botStatus.backToMain })).toBeTruthy();
  });

  it("shows the configuration tab as its gear alone where the table lacks its label, still named", () => {
    useLanguageStore.getState().setLocale("zh-TW");
    const { onTab } = renderPage();
    const config = screen.getByRole("tab", { name: zhTW.settings.title });
    expect(config.textContent).toBe("");
    expect(config.querySelector("svg")).not.toBeNull();
    fireEvent.click(config);
    expect(onTab).toHaveBeenCalledWith("config");
  });

  it("goes back, and its gear opens the configuration tab", () => {
    storeWallet({ signedIn: true });
    const { onBack, onTab } = renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(onBack).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Configuration" }));
    expect(onTab).toHaveBeenCalledWith("config");
  });

  it("shows no account summary without a wallet record", () => {
    renderPage();
    expect(screen.queryByTestId("settings-header")).toBeNull();
  });
});

describe("the account summary", () => {
  const badge = () => screen.getByTestId("auth-badge").textContent;

  it.each([
    ["en", 2 * 24 * HOUR + 5 * HOUR + 30 * 60_000, "Auth expires in 2d5h"],
    ["en", 5 * HOUR + 59 * 60_000, "Auth expires in 5h"],
    ["zh-TW", 2 * 24 * HOUR + 5 * HOUR, "授权剩余 2天5小时"],
    ["zh-TW", 5 * HOUR, "授权剩余 5小时"],
  ])("counts the authorisation down to its recorded end (%s, %i ms)", (code, left, text) => {
    useLanguageStore.getState().setLocale(code);
    storeWallet({ signedIn: true, expiresInMs: left });
    renderPage();
    expect(badge()).toBe(text);
  });

  it.each([
    ["en", "Expired"],
    ["zh-TW", zhTW.wallet.expired],
  ])("reads expired, in red, when signed out (%s)", (code, text) => {
    useLanguageStore.getState().setLocale(code);
    storeWallet({ signedIn: false, expiresInMs: 5 * HOUR });
    renderPage();
    expect(badge()).toBe(text);
    expect(screen.getByTestId("auth-badge").className).toContain("red");
  });

  it("moves on while the page stays open, and counts 30 days from now without a recorded end", () => {
    storeWallet({ signedIn: true, expiresInMs: 24 * HOUR + 30 * 60_000 });
    renderPage();
    expect(badge()).toBe("Auth expires in 1d0h");
    act(() => vi.advanceTimersByTime(HOUR));
    expect(badge()).toBe("Auth expires in 23h");
    localStorage.removeItem(AUTH_EXPIRES_AT_KEY);
    act(() => vi.advanceTimersByTime(60_000));
    expect(badge()).toBe("Auth expires in 30d0h");
  });

  it.each<[number | null, "loading" | "failed" | "loaded", string]>([
    [1234, "loaded", "1,234 points"],
    [null, "loading", "Loading..."],
    [0, "loaded", "0 points"],
    [null, "failed", "Balance unavailable"],
  ])("shows the service points %s (%s) as %s", (points, status, text) => {
    storeWallet({ signedIn: true });
    renderPage({
      servicePoints: points,
      servicePointsStatus: status,
      pointsTab: { points: 99, status: "loaded", isLoading: status === "loading", onRefresh: vi.fn(), needsApproval: false },
    });
    expect(screen.getByTestId("settings-points").textContent).toBe(text);
  });
});
