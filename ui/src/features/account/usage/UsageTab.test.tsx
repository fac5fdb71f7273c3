import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TokenUsageChart } from "./TokenUsageChart";
import type { CallRecord, UsageStatsHook } from "./usage";
import { UsageTab } from "./UsageTab";

const day = (date: string, input = 0) => ({ date, input_tokens: input, output_tokens: 0, thinking_tokens: 0, points_cost: 7 });
const call = (over: Partial<CallRecord>): CallRecord => ({
  id: 1, task_type: "chat", success: true, created_at: "2026-12-14T10:00:00Z", provider: "claude", model: "c", response_time: 1500,
  input_tokens: 1234, output_tokens: 5, thinking_tokens: 0, image_count: 0, video_seconds: 0, points_cost: 9, ...over,
});

function hook(over: Partial<UsageStatsHook>): UsageStatsHook {
  return {
    stats: null, history: [], isLoading: false, status: "loaded", error: null, period: "7d", setPeriod: vi.fn(), refresh: vi.fn(), loadMoreHistory: vi.fn(async () => {}),
    hasMoreHistory: false, ...over,
  };
}

describe("the usage tab", () => {
  it.each([
    ["loading", { isLoading: true, stats: { total_requests: 1, total_tokens: 0, total_points: 0 } }, "Loading usage data..."],
    ["the service answered no statistics", {}, "No Usage Data"],
    ["nothing received yet", { status: "loading" as const }, "Loading usage data..."],
  ])("while %s shows only its text", (_name, state, text) => {
    render(<UsageTab usage={hook(state)} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByTestId("usage-stats")).toBeNull();
  });

  it("after a failed fetch with nothing received shows the reason and Retry, never the empty text", () => {
    const usage = hook({ status: "failed", error: "Service unavailable" });
    render(<UsageTab usage={usage} />);
    expect(screen.queryByText("No Usage Data")).toBeNull();
    expect(screen.getByTestId("usage-failure").textContent).toContain("Could not load: Service unavailable");
    // The visit itself fetched again; Retry does once more.
    expect(usage.refresh).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(usage.refresh).toHaveBeenCalledTimes(2);
  });

  it("keeps the last statistics marked stale beside the failure; a visit after success fetches nothing", () => {
    const stats = { total_requests: 3, total_tokens: 10, total_points: 4 };
    const failed = render(<UsageTab usage={hook({ status: "failed", error: "down", stats })} />);
    expect(screen.getByTestId("usage-stats")).toBeTruthy();
    expect(screen.getByTestId("stale-mark")).toBeTruthy();
    expect(screen.getByTestId("usage-failure")).toBeTruthy();
    failed.unmount();
    const usage = hook({ stats });
    render(<UsageTab usage={usage} />);
    expect(screen.queryByTestId("stale-mark")).toBeNull();
    expect(usage.refresh).not.toHaveBeenCalled();
  });

  it("ranks five of eight models, disables an empty download, and shows the calls with their rules", () => {
    const models = Array.from({ length: 8 }, (_, i) => ({ provider: "gemini", model: `m${i}`, request_count: 1000 + i, total_points: 2500 }));
    const usage = hook({
      stats: { total_requests: 1500, total_tokens: 2_500_000, total_points: 999, top_models: models, task_type_stats: [{ task_type: "odd", request_count: 2, total_points: 3 }] },
      history: [call({ id: 1 }), call({ id: 2, success: false, response_time: 0, task_type: "image_gen", image_count: 2 }), call({ id: 3, success: false, error_message: "boom" })],
      hasMoreHistory: true,
    });
    render(<UsageTab usage={usage} />);
    expect(screen.getAllByTestId("model-row")).toHaveLength(5);
    expect(screen.getAllByText("1000 times")).toHaveLength(1);
    expect(screen.getByText("2.50M")).toBeTruthy();
    expect((screen.getByTitle("Export Daily Stats") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTitle("Export Model Stats") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText("odd")).toBeTruthy();
    expect(screen.getByText("No usage data yet")).toBeTruthy();
    expect(screen.getAllByTestId("call-failed")).toHaveLength(2);
    expect(screen.getAllByRole("alert").map((box) => box.textContent)).toEqual(["boom"]);
    expect(screen.getAllByText("1.50s")).toHaveLength(2);
    expect(screen.getByText("Image Gen")).toBeTruthy();
    fireEvent.click(screen.getByText("30 Days"));
    expect(usage.setPeriod).toHaveBeenCalledWith("30d");
    fireEvent.click(screen.getByText("Load More"));
    expect(usage.loadMoreHistory).toHaveBeenCalled();
  });
});

describe("the token chart", () => {
  it("draws the days oldest first, labels the chosen columns in US English and keeps zero days at 5%", () => {
    const days = Array.from({ length: 12 }, (_, i) => day(`2026-01-${String(12 - i).padStart(2, "0")}T12:00:00`, i === 0 ? 0 : 100));
    render(<TokenUsageChart data={days} height={200} />);
    const dates = screen.getAllByTestId("usage-column-date").map((cell) => cell.textContent);
    expect(dates).toEqual(["Jan 1", "", "", "Jan 4", "", "", "Jan 7", "", "", "Jan 10", "", "Jan 12"]);
    const heights = screen.getAllByTestId("usage-column").map((column) => column.style.height);
    expect([heights[0], heights[11]]).toEqual(["100%", "5%"]);
    expect(screen.getAllByTestId("usage-column")[11].parentElement!.title).toBe("Jan 12\nInput: 0\nOutput: 0\nThinking: 0\nCost: 7 pts");
  });
});
