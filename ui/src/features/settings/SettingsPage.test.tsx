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
    ["zh-TW", zhTW, [zhTW.nav.channels, zhTW.nav.skills, zhTW.nav.points, zhTW.nav.usage, zhTW.nav.apiKeys, zhTW.nav.config, zhTW.nav.referral]],
  ] as const)("lists the seven tabs in order, each with its icon (%s)", (code, table, names) => {
    useLanguageStore.getState().setLocale(code);
    renderPage();
    const tabs = within(screen.getByRole("tablist")).getAllByRole("tab");
    expect(tabs.map((tab) => tab.textContent)).toEqual(names);
    for (const tab of tabs) expect(tab.querySelector("svg")).not.toBeNull();
    expect(screen.getByRole("tab", { name: names[2] }).getAttribute("aria-selected")).toBe("true");
    expect(tabs.filter((tab) => tab.getAttribute("aria-selected") === "true")).toHaveLength(1);
    expect(screen.getByRole("button", { name: table.botStatus.backToMain })).toBeTruthy();
  });

  // Each language's own word, written out, on the tab beside its gear and on the header's gear.
  it.each([
    ["en", "Configuration"],
    ["zh-CN", "配置"],
    ["zh-TW", "組態"],
    ["ja", "環境設定"],
    ["ko", "구성"],
    ["es", "Configuración"],
    ["fr", "Configuration"],
    ["pt", "Preferências"],
    ["ar", "التكوين"],
  ])("labels the configuration tab and the header's gear in %s: %s", (code, label) => {
    useLanguageStore.getState().setLocale(code);
    storeWallet({ signedIn: true });
    const { onTab } = renderPage();
    const config = screen.getByRole("tab", { name: label });
    expect(config.textContent).toBe(label);
    expect(config.querySelector("svg")).not.toBeNull();
    fireEvent.click(config);
    expect(onTab).toHaveBeenCalledWith("config");
    expect(screen.getByRole("button", { name: label })).toBeTruthy();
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
    ["zh-CN", 2 * 24 * HOUR + 5 * HOUR, "授权剩余 2天5小时"],
    ["zh-TW", 2 * 24 * HOUR + 5 * HOUR, "授權剩餘 2天5小時"],
    ["zh-TW", 5 * HOUR, "授權剩餘 5小時"],
    ["ja", 2 * 24 * HOUR + 5 * HOUR, "承認の残り期間 2日5時間"],
    ["ja", 5 * HOUR, "承認の残り期間 5時間"],
    ["ko", 2 * 24 * HOUR + 5 * HOUR, "승인 남은 기간 2일 5시간"],
    ["es", 2 * 24 * HOUR + 5 * HOUR, "La autorización caduca en 2d5h"],
    ["fr", 2 * 24 * HOUR + 5 * HOUR, "L'autorisation expire dans 2j5h"],
    ["ar", 2 * 24 * HOUR + 5 * HOUR, "ينتهي التفويض خلال 2 يوم 5 ساعة"],
    ["ar", 5 * HOUR, "ينتهي التفويض خلال 5 ساعة"],
  ])("counts the authorisation down to its recorded end in the table's words (%s, %i ms)", (code, left, text) => {
    useLanguageStore.getState().setLocale(code);
    storeWallet({ signedIn: true, expiresInMs: left });
    renderPage();
    expect(badge()).toBe(text);
    // The Simplified Chinese wording was the fallback where a table lacked these texts.
    if (code !== "zh-CN") expect(badge()).not.toMatch(/授权剩余|小时/);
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
