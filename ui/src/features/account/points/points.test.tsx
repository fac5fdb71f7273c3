import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import en from "../../../i18n/locales/en.json";
import { getPoints, getTransactions } from "../service/api";
import { AUTH_TOKEN_KEY } from "../service/token";
import { heldAnswer } from "../testSupport";
import { announceAccount } from "../accountSession";
import { WALLET_KEY } from "../wallet";
import { useTransactionHistory, usePoints } from "./points";
import { amountText, channelLabel, historyTitle, relativeTime, toHistoryEntry } from "./pointsHistory";

vi.mock("../service/api", () => ({ getPoints: vi.fn(), getTransactions: vi.fn() }));
const points = vi.mocked(getPoints);
const transactions = vi.mocked(getTransactions);

const tx = (id: number) => ({ id, amount: -5, type: "consume", created_at: "2026-12-01T00:00:00Z" });
const pageOf = (total: number) => (page = 1, limit = 20) =>
  Promise.resolve({
    transactions: Array.from({ length: Math.max(0, Math.min(limit, total - (page - 1) * limit)) }, (_, i) => tx(i)),
    total,
  });

beforeEach(() => {
  points.mockReset().mockResolvedValue({ points: 700 });
  transactions.mockReset().mockImplementation(pageOf(45) as never);
});
afterEach(() => vi.useRealTimers());

const FIRST = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const SECOND = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";
// What a sign-in leaves behind: the stored record and token, and the announced account.
function signInAs(address: string) {
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address, publicKey: "0x04", isLocked: false }));
  localStorage.setItem(AUTH_TOKEN_KEY, `token of ${address}`);
  announceAccount(address);
}
function signOut() {
  localStorage.removeItem(AUTH_TOKEN_KEY);
  announceAccount(null);
}

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

describe("usePoints", () => {
  it.each([
    [0, [1], false],
    [45, [1, 2, 3], false],
  ])("with total %i loads pages %j and then has no more", async (total, pages, more) => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    transactions.mockImplementation(pageOf(total) as never);
    const { result } = renderHook(() => usePoints());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    await waitFor(() => expect(result.current.points?.points).toBe(700));
    for (let i = 0; i < 3; i++) await act(() => result.current.loadMoreTransactions());
    expect(transactions.mock.calls.map(([page]) => page)).toEqual(pages);
    expect(result.current.transactions).toHaveLength(total);
    expect(result.current.hasMoreTransactions).toBe(more);
  });

  it("loads when a sign-in ends 15 s after mount, and drops another account's values at once", async () => {
    vi.useFakeTimers();
    const { result, unmount } = renderHook(() => usePoints());
    await act(async () => void (await vi.advanceTimersByTimeAsync(15_000)));
    expect(points).not.toHaveBeenCalled();
    act(() => signInAs(FIRST));
    await flush();
    expect(points).toHaveBeenCalledTimes(1);
    expect(result.current.points).toEqual({ points: 700 });

    // Closed, then another account: nothing of the first in between, the second's own load.
    let answer = (_: unknown) => {};
    points.mockReturnValue(new Promise((resolve) => (answer = resolve)) as never);
    act(() => signOut());
    expect([result.current.points, result.current.status, result.current.transactions]).toEqual([null, "loading", []]);
    act(() => signInAs(SECOND));
    expect(result.current.points).toBeNull();
    await act(async () => answer({ points: 9 }));
    await flush();
    expect(result.current.points).toEqual({ points: 9 });
    unmount();
  });

  it("drops an answer that arrives after another account signed in", async () => {
    act(() => signInAs(FIRST));
    let answer = (_: unknown) => {};
    points.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)) as never).mockResolvedValue({ points: 9 });
    const { result } = renderHook(() => usePoints());
    act(() => signInAs(SECOND));
    await waitFor(() => expect(result.current.points).toEqual({ points: 9 }));
    await act(async () => answer({ points: 700 }));
    expect(result.current.points).toEqual({ points: 9 });
  });

  it.each([
    ["page", "answer"],
    ["failure", "fail"],
  ] as const)("a further transaction %s of the earlier account changes nothing of the next account's", async (_name, outcome) => {
    act(() => signInAs(FIRST));
    const { result } = renderHook(() => usePoints());
    await waitFor(() => expect(result.current.transactions).toHaveLength(20));
    const late = heldAnswer<never>();
    transactions.mockReturnValueOnce(late.promise);
    let more: Promise<void> = Promise.resolve();
    act(() => void (more = result.current.loadMoreTransactions()));
    act(() => signInAs(SECOND));
    await waitFor(() => expect(result.current.status).toBe("loaded"));
    await act(async () => {
      if (outcome === "answer") late.answer({ transactions: [tx(99)], total: 45 } as never);
      else late.fail(new Error("first's failure"));
      await more.catch(() => {});
    });
    expect([result.current.transactions.length, result.current.error]).toEqual([20, null]);
  });

  it("keeps what arrived when the other request fails, and names the failure", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    transactions.mockRejectedValue(new Error(""));
    const { result } = renderHook(() => usePoints());
    await waitFor(() => expect(result.current.error).toBe("Failed to fetch points"));
    expect(result.current.points).toEqual({ points: 700 });
    expect(result.current.status).toBe("loaded");
    transactions.mockResolvedValue({} as never);
    await act(() => result.current.refresh());
    expect([result.current.error, result.current.transactions, result.current.hasMoreTransactions]).toEqual([null, [], false]);
  });
});

describe("usePoints load states", () => {
  it("asks again every 30 s while failed, and stops once the balance arrived", async () => {
    vi.useFakeTimers();
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    points.mockRejectedValue(new Error("down"));
    const { result, unmount } = renderHook(() => usePoints());
    await act(async () => void (await vi.advanceTimersByTimeAsync(10_000)));
    expect(result.current.status).toBe("failed");
    const before = points.mock.calls.length;
    await act(async () => void (await vi.advanceTimersByTimeAsync(30_000)));
    expect(points.mock.calls.length).toBe(before + 1);
    points.mockResolvedValue({ points: 5 });
    await act(async () => void (await vi.advanceTimersByTimeAsync(30_000)));
    expect([result.current.status, result.current.points]).toEqual(["loaded", { points: 5 }]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(90_000)));
    expect(points.mock.calls.length).toBe(before + 2);
    unmount();
  });

  it("is loading with no balance, failed with none, loaded once answered, and keeps the last balance when a refresh fails", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    let answer = () => {};
    points.mockReturnValue(new Promise((_, reject) => (answer = () => reject(new Error("Service unavailable")))) as never);
    const { result } = renderHook(() => usePoints());
    expect([result.current.status, result.current.points]).toEqual(["loading", null]);
    await act(async () => answer());
    await waitFor(() => expect(result.current.status).toBe("failed"));
    expect([result.current.points, result.current.error]).toEqual([null, "Service unavailable"]);

    points.mockResolvedValue({ points: 0 });
    await act(() => result.current.refresh());
    expect([result.current.status, result.current.points, result.current.error]).toEqual(["loaded", { points: 0 }, null]);

    points.mockRejectedValue(new Error("Service unavailable"));
    await act(() => result.current.refresh());
    expect([result.current.status, result.current.points]).toEqual(["failed", { points: 0 }]);
  });
});

describe("useTransactionHistory", () => {
  it("loads the first hundred once the wallet is known and maps them", async () => {
    act(() => signInAs(FIRST));
    transactions.mockResolvedValue({ transactions: [{ id: 7, amount: -50, type: "refund", created_at: "2026-12-01T00:00:00Z", source: "app" }] } as never);
    const { result } = renderHook(() => useTransactionHistory());
    await waitFor(() => expect(result.current.transactions).toHaveLength(1));
    expect(transactions).toHaveBeenCalledWith(1, 100);
    expect(result.current.transactions[0]).toMatchObject({ txHash: "7", amount: 50, type: "received", channelSource: "app", source: "local" });
    expect(result.current.lastSyncTime).toBeInstanceOf(Date);
    transactions.mockRejectedValue({});
    await act(() => result.current.refresh());
    expect([result.current.error, result.current.transactions.length]).toEqual(["获取失败", 1]);

    // Another account: its own hundred, nothing of the first's in between.
    transactions.mockResolvedValue({ transactions: [] } as never);
    act(() => signInAs(SECOND));
    expect([result.current.transactions, result.current.status]).toEqual([[], "loading"]);
    await waitFor(() => expect(result.current.status).toBe("loaded"));
    expect(transactions).toHaveBeenLastCalledWith(1, 100);
  });
});

describe("useTransactionHistory drops the earlier account's late answers", () => {
  it.each([
    ["its list", "answer"],
    ["its failure", "fail"],
  ] as const)("%s, arriving after the next account's, changes nothing", async (_name, outcome) => {
    act(() => signInAs(FIRST));
    const late = heldAnswer<never>();
    transactions.mockReturnValueOnce(late.promise).mockResolvedValue({ transactions: [tx(2)] } as never);
    const { result } = renderHook(() => useTransactionHistory());
    act(() => signInAs(SECOND));
    await waitFor(() => expect(result.current.status).toBe("loaded"));
    await act(async () => (outcome === "answer" ? late.answer({ transactions: [tx(1), tx(1)] } as never) : late.fail(new Error("first's failure"))));
    expect([result.current.transactions.map((entry) => entry.txHash), result.current.status, result.current.error]).toEqual([["2"], "loaded", null]);
  });
});

describe("the history row", () => {
  const t = en;
  it.each([
    ["refund with description", { type: "refund", amount: -50, description: "Refund for chat" }, "Refund for chat", "+50 积分"],
    ["recharge naming a transfer out", { type: "recharge", amount: 100, description: "转出到 0xabc" }, "积分充值", "+100 积分"],
    ["debit naming a transfer in", { type: "consume", amount: -3, description: "收到来自 0xabc" }, "积分转出", "-3 积分"],
    ["credit without description", { type: "recharge", amount: 1234567 }, "积分充值", "+1,234,567 积分"],
    ["debit without description", { type: "whatever", amount: 9 }, "积分消费", "-9 积分"],
  ])("%s", (_name, fields, title, amount) => {
    const entry = toHistoryEntry({ id: 1, created_at: "2026-12-01T00:00:00Z", ...fields } as never);
    expect([historyTitle(entry), amountText(entry)]).toEqual([title, amount]);
  });

  it.each([
    ["app", "App"], ["whatsapp", "WhatsApp"], ["slack", "Slack"], ["api", null], ["system", null], ["", null], [undefined, null], ["toString", null],
  ])("source %s is labelled %s", (source, label) => expect(channelLabel(source as string | undefined)).toBe(label));

  const now = new Date(2026, 11, 15, 12, 0, 0);
  it.each([
    [30_000, "Just now"],
    [59 * 60_000, "59 minutes ago"],
    [23 * 3_600_000, "23 hours ago"],
    [3 * 86_400_000, "3天前"],
    [now.getTime() - new Date(2026, 11, 7, 12, 0, 0).getTime(), "12月7日"],
  ])("%i ms ago reads %s", (ago, text) => expect(relativeTime(new Date(now.getTime() - ago), now, t)).toBe(text));
});
