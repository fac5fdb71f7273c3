import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { claimCommission, getCommissionHistory, getReferees, getReferralCode, getReferralStats } from "../service/api";
import { canClaim, daysLeft, discountPercent, expiringSoon, shareText, shortAddress } from "./referral";
import { ReferralBanner } from "./ReferralBanner";
import { ReferralPage } from "./ReferralPage";
import { useReferral, type SubTab } from "./useReferral";
import { announceAccount } from "../accountSession";
import { heldAnswer } from "../testSupport";
import { ResultUnknownError } from "../service/resultUnknown";
import { FAILED_RETRY_MS } from "../points/points";
import { useLanguageStore } from "../../../i18n";
import en from "../../../i18n/locales/en.json";
import ar from "../../../i18n/locales/ar.json";

vi.mock("../service/api", () => ({
  getReferralCode: vi.fn(), getReferralStats: vi.fn(), getReferees: vi.fn(), getCommissionHistory: vi.fn(), claimCommission: vi.fn(),
}));
const api = {
  code: vi.mocked(getReferralCode), stats: vi.mocked(getReferralStats), referees: vi.mocked(getReferees),
  commissions: vi.mocked(getCommissionHistory), claim: vi.mocked(claimCommission),
};
const NOW = Date.UTC(2026, 11, 15);
// The load failure naming `reason` (the reason is a node of its own: a direction isolate).
const loadFailure = (reason: string) =>
  screen.queryAllByRole("alert").find((a) => a.textContent?.includes(`Could not load: ${reason}`)) ?? null;
const DAY = 86_400_000;

beforeEach(() => {
  api.code.mockReset().mockResolvedValue({ share_url: "https://kestrun.test/r/ABC" });
  api.stats.mockReset().mockResolvedValue({ referral_code: "ABC123", pending_balance: 1, has_discount: true, discount_rate: 0.05 });
  api.referees.mockReset().mockResolvedValue({ referees: [] });
  api.commissions.mockReset().mockResolvedValue({});
  api.claim.mockReset().mockResolvedValue({ points: 1000 });
  vi.spyOn(window, "alert").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("referral rules", () => {
  it.each([
    [{ pending_balance: 0.99 }, false],
    [{ pending_balance: 1 }, true],
    [{ pending_balance: 1, min_claim_usd: 0 }, true],
    [{ pending_balance: 4.999, min_claim_usd: 5 }, false],
    [{ pending_balance: 5, min_claim_usd: 5 }, true],
  ])("%j may claim: %s", (stats, ok) => expect(canClaim(stats)).toBe(ok));

  it.each([
    [29.5, true, 30, true],
    [30.2, true, 31, false],
    [10, false, 10, false],
    [-1, true, -1, false],
  ])("%f days ahead, active %s: %i days left, expiring soon %s", (ahead, active, days, soon) => {
    const expires_at = new Date(NOW + ahead * DAY).toISOString();
    expect([daysLeft(expires_at, NOW), expiringSoon({ is_active: active, expires_at }, NOW)]).toEqual([days, soon]);
  });

  it("shortens addresses, rounds the discount and writes the share text", () => {
    expect(shortAddress("0x2c7536E3605D9C16a7a3D7b1898e529396a65c23")).toBe("0x2c75...5c23");
    expect([discountPercent(0.05), discountPercent(0.1), discountPercent(0.125)]).toEqual([5, 10, 13]);
    expect(shareText("L").split("\n")).toEqual([
      "Kestrun — 基于 Drumvale 的 AI 员工管理平台", "",
      "18 个 AI 员工随时待命：营销总监、数据分析师、高级工程师、创意设计师……用手机就能管理，7×24 全天候工作。", "",
      "通过我的邀请注册，你享 5% 折扣：", "L",
    ]);
  });
});

describe("the referral page", () => {
  it("claims, shows the points and loads again", async () => {
    render(<ReferralPage />);
    await screen.findByText("ABC123");
    expect(screen.getByTestId("referral-discount").textContent).toBe("You are enjoying 5% API discount");
    api.stats.mockResolvedValue({ referral_code: "ABC123", pending_balance: 0 });
    await act(async () => fireEvent.click(screen.getByText("Claim to Wallet")));
    expect(window.alert).toHaveBeenCalledWith("Claimed 1000 points");
    await screen.findByText("Min $1.00 to claim");
    expect(api.stats).toHaveBeenCalledTimes(2);
    expect((screen.getByText("Min $1.00 to claim").closest("button") as HTMLButtonElement).disabled).toBe(true);
  });

  it("a claim whose answer was lost is not sent again: it says the result is unknown and reads the figures and points again", async () => {
    api.claim.mockRejectedValue(new ResultUnknownError("connection reset"));
    const changed = vi.fn();
    window.addEventListener("points-changed", changed);
    render(<ReferralPage />);
    fireEvent.click(await screen.findByRole("button", { name: "Claim to Wallet" }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith("The result is unknown; check your balance before trying again"));
    await waitFor(() => expect(api.stats).toHaveBeenCalledTimes(2));
    expect(api.claim).toHaveBeenCalledOnce();
    expect(changed).toHaveBeenCalledOnce();
    window.removeEventListener("points-changed", changed);
  });

  it("shows a failed claim's text, else 'Claim failed'", async () => {
    render(<ReferralPage />);
    await screen.findByText("ABC123");
    for (const [error, text] of [[new Error("Not enough"), "Not enough"], [new Error(""), "Claim failed"]] as const) {
      api.claim.mockRejectedValueOnce(error);
      await act(async () => fireEvent.click(screen.getByText("Claim to Wallet")));
      expect(window.alert).toHaveBeenLastCalledWith(text);
    }
  });

  it("asks for the first 50 referees each time their sub-tab is chosen", async () => {
    render(<ReferralPage />);
    await screen.findByText("ABC123");
    for (const tab of ["Referrals", "Overview", "Referrals"]) fireEvent.click(screen.getByRole("button", { name: tab }));
    await waitFor(() => expect(api.referees).toHaveBeenCalledTimes(2));
    expect(api.referees).toHaveBeenCalledWith(1, 50);
    // The empty text once the answer is in (a placeholder before it).
    expect(await screen.findByText("No referrals yet")).toBeTruthy();
  });

  it("says so when the figures cannot be loaded", async () => {
    api.stats.mockRejectedValue(new Error("down"));
    render(<ReferralPage />);
    await screen.findByText("Failed to load referral data");
    expect(console.error).toHaveBeenCalledWith("[Referral] Load failed:", expect.any(Error));
    // The reason and a Retry that recovers without leaving the tab.
    expect(loadFailure("down")).not.toBeNull();
    api.stats.mockResolvedValue({ referral_code: "ABC123", pending_balance: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("ABC123");
    expect(loadFailure("down")).toBeNull();
  });

  it("comes back by itself when the service does, and names an unreachable service in the user's language", async () => {
    vi.useFakeTimers();
    act(() => useLanguageStore.getState().setLocale("ar"));
    try {
      api.stats.mockRejectedValue(new TypeError("Failed to fetch"));
      render(<ReferralPage />);
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      const failure = screen.getByTestId("referral-failure");
      expect(failure.textContent).toContain(ar.referral.loadFailed);
      expect(failure.textContent).toContain(ar.errors.serviceUnreachable);
      expect(failure.textContent).not.toContain("Failed to fetch");
      expect(failure.querySelector("bdi")?.textContent).toBe(ar.errors.serviceUnreachable);
      api.stats.mockResolvedValue({ referral_code: "ABC123", pending_balance: 1 });
      await act(async () => void (await vi.advanceTimersByTimeAsync(FAILED_RETRY_MS)));
      expect(screen.getByText("ABC123")).toBeTruthy();
      expect(screen.queryByTestId("referral-failure")).toBeNull();
      const asked = api.stats.mock.calls.length;
      await act(async () => void (await vi.advanceTimersByTimeAsync(3 * FAILED_RETRY_MS)));
      expect(api.stats.mock.calls.length).toBe(asked);
    } finally {
      act(() => useLanguageStore.getState().setLocale("en"));
      vi.useRealTimers();
    }
  });

  it.each<[string, "Referrals" | "Commission", () => void]>([
    ["referees", "Referrals", () => api.referees.mockRejectedValueOnce(new Error("down"))],
    ["commissions", "Commission", () => api.commissions.mockRejectedValueOnce(new Error("down"))],
  ])("a failed %s list says so, not its empty text, and Retry fetches it again", async (_, tab, fail) => {
    fail();
    render(<ReferralPage />);
    await screen.findByText("ABC123");
    fireEvent.click(screen.getByRole("button", { name: tab }));
    await waitFor(() => expect(loadFailure("down")).not.toBeNull());
    expect(screen.queryByText(/No referrals yet|No commission/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(loadFailure("down")).toBeNull());
  });
});

describe("useReferral drops the earlier account's late answers", () => {
  const FIRST = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
  const SECOND = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";
  type Held = "stats" | "referees" | "commissions";
  const shown = (hook: ReturnType<typeof useReferral>) => ({
    code: hook.stats?.referral_code,
    loadError: hook.loadError,
    referees: [hook.referees.items.map((r) => r.wallet_address), hook.referees.status],
    commissions: [hook.commissions.items.map((c) => c.id), hook.commissions.status],
  });
  it.each<[string, Held, SubTab, "answer" | "fail"]>([
    ["figures", "stats", "overview", "answer"],
    ["figures' failure", "stats", "overview", "fail"],
    ["referees", "referees", "referees", "answer"],
    ["referees' failure", "referees", "referees", "fail"],
    ["commissions", "commissions", "history", "answer"],
    ["commissions' failure", "commissions", "history", "fail"],
  ])("the %s of the earlier account, arriving after the next account's, change nothing", async (_name, held, sub, outcome) => {
    act(() => announceAccount(FIRST));
    const late = heldAnswer<never>();
    const firsts = { stats: { referral_code: "FIRST1" }, referees: { referees: [{ wallet_address: "first's" }] }, commissions: { commissions: [{ id: 1 }] } };
    api.stats.mockResolvedValue({ referral_code: "SECOND2" });
    api.referees.mockResolvedValue({ referees: [{ wallet_address: "second's" }] });
    api.commissions.mockResolvedValue({ commissions: [{ id: 2 }] });
    api[held].mockReturnValueOnce(late.promise);
    const { result } = renderHook(() => useReferral(en));
    act(() => result.current.setSub(sub));
    await waitFor(() => expect(api[held]).toHaveBeenCalled());
    act(() => announceAccount(SECOND));
    await waitFor(() => expect(api[held]).toHaveBeenCalledTimes(2));
    const second = { stats: "SECOND2", referees: "second's", commissions: "[[2]," }[held];
    await waitFor(() => expect(JSON.stringify(shown(result.current))).toContain(second));
    await waitFor(() => expect(result.current.loading).toBe(false));
    const settled = shown(result.current);
    await act(async () => (outcome === "answer" ? late.answer(firsts[held] as never) : late.fail(new Error("first's failure"))));
    expect(shown(result.current)).toEqual(settled);
    expect(JSON.stringify(settled)).not.toMatch(/FIRST1|first's/);
  });

  it("the earlier account's late end does not end the next account's load", async () => {
    act(() => announceAccount(FIRST));
    const [first, second] = [heldAnswer<never>(), heldAnswer<never>()];
    api.stats.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const { result } = renderHook(() => useReferral(en));
    act(() => announceAccount(SECOND));
    await waitFor(() => expect(api.stats).toHaveBeenCalledTimes(2));
    await act(async () => first.answer({ referral_code: "FIRST1" } as never));
    expect([result.current.loading, result.current.stats]).toEqual([true, null]);
    await act(async () => second.answer({ referral_code: "SECOND2" } as never));
    expect([result.current.loading, result.current.stats?.referral_code]).toEqual([false, "SECOND2"]);
  });
});

it("the banner leads to the referral tab", () => {
  const onReferral = vi.fn();
  render(<ReferralBanner onReferral={onReferral} />);
  expect(screen.getByTestId("referral-banner").textContent).toBe("Referral RewardsInvite friends, earn 10% commission");
  fireEvent.click(screen.getByTestId("referral-banner"));
  expect(onReferral).toHaveBeenCalledTimes(1);
});
