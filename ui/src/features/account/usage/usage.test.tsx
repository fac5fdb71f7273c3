import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import en from "../../../i18n/locales/en.json";
import { getExtendedUsageHistory, getExtendedUsageStats } from "../service/api";
import { announceAccount } from "../accountSession";
import { AUTH_TOKEN_KEY } from "../service/token";
import { heldAnswer } from "../testSupport";
import { useUsageStats } from "./usage";
import { columnPercent, csvCell, csvName, dailyCsv, formatCompactNumber, labelledColumns, modelCsv } from "./usageFormat";

vi.mock("../service/api", () => ({ getExtendedUsageStats: vi.fn(), getExtendedUsageHistory: vi.fn() }));
const stats = vi.mocked(getExtendedUsageStats);
const history = vi.mocked(getExtendedUsageHistory);

const logsFor = (total: number) => (page = 1, limit = 20) =>
  Promise.resolve({ logs: Array.from({ length: Math.max(0, Math.min(limit, total - (page - 1) * limit)) }, (_, i) => ({ id: `${page}-${i}` })), total });

beforeEach(() => {
  stats.mockReset().mockImplementation(async (period) => ({ total_requests: 1, period }));
  history.mockReset().mockImplementation(logsFor(45) as never);
});
afterEach(() => vi.useRealTimers());

describe("useUsageStats load states", () => {
  it("says the fetch failed with its reason, keeps the last statistics, and recovers on the next refresh", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    stats.mockRejectedValueOnce(new Error("Service unavailable"));
    const { result } = renderHook(() => useUsageStats());
    expect(result.current.status).toBe("loading");
    await waitFor(() => expect(result.current.status).toBe("failed"));
    expect([result.current.stats, result.current.error]).toEqual([null, "Service unavailable"]);
    await act(() => result.current.refresh());
    expect([result.current.status, result.current.error, result.current.stats?.total_requests]).toEqual(["loaded", null, 1]);
    stats.mockRejectedValueOnce(new Error("down again"));
    await act(() => result.current.refresh());
    expect([result.current.status, result.current.error, result.current.stats?.total_requests]).toEqual(["failed", "down again", 1]);
  });
});

describe("useUsageStats", () => {
  it.each([
    [45, [1, 2, 3], 45],
    [40, [1, 2], 40],
  ])("with total %i loads pages %j", async (total, pages, count) => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    history.mockImplementation(logsFor(total) as never);
    const { result } = renderHook(() => useUsageStats());
    await waitFor(() => expect(result.current.stats).not.toBeNull());
    for (let i = 0; i < 3; i++) await act(() => result.current.loadMoreHistory());
    expect(history.mock.calls.map(([page]) => page)).toEqual(pages);
    expect([result.current.history.length, result.current.hasMoreHistory]).toEqual([count, false]);
  });

  it("a period change fetches that period and the first page again; a failed one keeps what is shown", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    const { result } = renderHook(() => useUsageStats());
    await waitFor(() => expect(result.current.stats).not.toBeNull());
    await act(() => result.current.loadMoreHistory());
    expect(result.current.history).toHaveLength(40);
    act(() => result.current.setPeriod("30d"));
    await waitFor(() => expect(result.current.stats).toMatchObject({ period: "30d" }));
    expect(stats.mock.calls.map(([p]) => p)).toEqual(["7d", "30d"]);
    expect(history.mock.calls.at(-1)).toEqual([1, 20]);
    expect(result.current.history).toHaveLength(20);

    stats.mockRejectedValue(new Error("down"));
    act(() => result.current.setPeriod("all"));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect([result.current.period, (result.current.stats as { period?: string }).period, result.current.history.length]).toEqual(["all", "30d", 20]);
  });

  it("loads when a sign-in ends 15 s after mount, and shows nothing of an earlier account", async () => {
    vi.useFakeTimers();
    const { result, unmount } = renderHook(() => useUsageStats());
    await act(async () => void (await vi.advanceTimersByTimeAsync(15_000)));
    expect(stats).not.toHaveBeenCalled();
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    act(() => announceAccount("0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(stats).toHaveBeenCalledTimes(1);
    expect(result.current.stats).toMatchObject({ total_requests: 1 });

    stats.mockImplementation(async (period) => ({ total_requests: 2, period }));
    act(() => announceAccount("0x8617E340B3D01FA5F11F306F4090FD50E238070D"));
    expect([result.current.stats, result.current.history, result.current.status]).toEqual([null, [], "loading"]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(result.current.stats).toMatchObject({ total_requests: 2 });
    unmount();
  });
});

const FIRST = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const SECOND = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";

describe("useUsageStats drops the earlier account's late answers", () => {
  it.each([
    ["its statistics", "answer"],
    ["its failure", "fail"],
  ] as const)("%s, arriving after the next account's, changes nothing", async (_name, outcome) => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    act(() => announceAccount(FIRST));
    const late = heldAnswer<never>();
    stats.mockReturnValueOnce(late.promise).mockImplementation(async (period) => ({ total_requests: 2, period }));
    const { result } = renderHook(() => useUsageStats());
    act(() => announceAccount(SECOND));
    await waitFor(() => expect(result.current.stats).toMatchObject({ total_requests: 2 }));
    await act(async () => (outcome === "answer" ? late.answer({ total_requests: 1 } as never) : late.fail(new Error("first's failure"))));
    expect([result.current.stats?.total_requests, result.current.status, result.current.error]).toEqual([2, "loaded", null]);
  });

  it("a further page of the earlier account is not added to the next account's list", async () => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    act(() => announceAccount(FIRST));
    const { result } = renderHook(() => useUsageStats());
    await waitFor(() => expect(result.current.history).toHaveLength(20));
    const late = heldAnswer<never>();
    history.mockReturnValueOnce(late.promise);
    let more: Promise<void> = Promise.resolve();
    act(() => void (more = result.current.loadMoreHistory()));
    act(() => announceAccount(SECOND));
    await waitFor(() => expect(result.current.status).toBe("loaded"));
    await act(async () => {
      late.answer({ logs: [{ id: "first's page 2" }], total: 45 } as never);
      await more;
    });
    expect(result.current.history.map((row) => row.id)).not.toContain("first's page 2");
    expect(result.current.history).toHaveLength(20);
  });
});

describe("usage formats", () => {
  it.each([
    [999, "999"], [1000, "1.0K"], [1234, "1.2K"], [999_999, "1000.0K"], [1_000_000, "1.00M"], [2_500_000, "2.50M"],
  ])("%i is written %s", (value, text) => expect(formatCompactNumber(value)).toBe(text));

  it.each([
    [12, [0, 3, 6, 9, 11]],
    [6, [0, 2, 4, 5]],
    [1, [0]],
  ])("a chart of %i days labels columns %j", (n, columns) => expect(labelledColumns(n)).toEqual(columns));

  it.each([
    [0, 0, 5], [10, 10, 100], [1, 100, 5], [50, 100, 50],
  ])("a day of %i tokens under a largest of %i stands %i%% high", (total, largest, percent) =>
    expect(columnPercent(total, largest)).toBe(percent));

  it.each([
    [42, "42"], [-3, "-3"], ["plain", "plain"], ["a,b", '"a,b"'], ['say "hi"', '"say ""hi"""'], ["two\nlines", '"two\nlines"'],
    ["=SUM(A1)", "'=SUM(A1)"], ["+1", "'+1"], ["-x", "'-x"], ["@cmd", "'@cmd"], ['=HYPERLINK("x","y")', `"'=HYPERLINK(""x"",""y"")"`],
  ])("cell %j is written %s", (value, text) => expect(csvCell(value)).toBe(text));

  it("writes both downloads byte for byte: BOM, header in the language, every model, no final line feed", () => {
    const t = en;
    const day = { date: "2026-12-14", input_tokens: 10, output_tokens: 5, thinking_tokens: 1, points_cost: 3 };
    expect(dailyCsv([day], t)).toBe("\uFEFFDate,Input Token,Output Token,Thinking Token,Total Tokens,Points Cost\n2026-12-14,10,5,1,16,3");
    const models = Array.from({ length: 8 }, (_, i) => ({ provider: "openai", model: i ? `m${i}` : "=evil,model", request_count: i, total_points: 2 * i }));
    const lines = modelCsv(models, t).split("\n");
    expect(lines).toHaveLength(9);
    expect(lines[0]).toBe("\uFEFFProvider,Model,Request Count,Total Points");
    expect(lines[1]).toBe(`openai,"'=evil,model",0,0`);
    expect(csvName("daily", new Date("2026-12-15T23:30:00-05:00"))).toBe("drumvale-daily-stats-2026-12-16.csv");
  });
});
