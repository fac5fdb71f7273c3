import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useLanguageStore } from "../../../i18n";
import { WALLET_KEY } from "../wallet";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { PointsHeaderLine } from "./PointsHeaderLine";

const line = () => screen.queryByTestId("points-header-line")?.textContent ?? null;

beforeEach(() => {
  act(() => useLanguageStore.getState().setLocale("en"));
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0xabc", publicKey: "0x04", isLocked: false }));
});

describe("PointsHeaderLine", () => {
  it.each<[number | null, LoadStatus, string | null]>([
    [12345, "loaded", `${(12345).toLocaleString()} points`],
    [null, "loading", "Loading..."],
    [null, "failed", "Balance unavailable"],
    [0, "loaded", "0 points"],
    [7, "failed", "7 points"],
  ])("in the settings header, points %s (%s) read %j", (points, status, text) => {
    render(<PointsHeaderLine variant="settings" points={points} status={status} />);
    expect(line()).toBe(text);
  });

  it.each<[string, number | undefined, LoadStatus, string, string | null]>([
    ["a placeholder while none are known, never 0", undefined, "loading", "Service balance…Buy Points", null],
    ["the unavailable text when the fetch failed", undefined, "failed", "Service balanceBalance unavailableBuy Points", null],
    ["a received 0 with its unit", 0, "loaded", "Service balance0ptsBuy Points", null],
    ["an earlier balance marked stale when the refresh failed", 40, "failed", "Service balance40ptsBuy Points", "true"],
  ])("in the main header shows %s, and buys", (_, points, status, text, stale) => {
    const onBuyPoints = vi.fn();
    render(<PointsHeaderLine variant="main" points={points} status={status} onBuyPoints={onBuyPoints} />);
    expect(line()).toBe(text);
    expect(screen.getByTestId("points-header-balance").getAttribute("data-stale")).toBe(stale);
    fireEvent.click(screen.getByRole("button", { name: "Buy Points" }));
    expect(onBuyPoints).toHaveBeenCalledOnce();
  });

  it("shows nothing without a wallet record", () => {
    localStorage.clear();
    render(<PointsHeaderLine variant="settings" points={5} status="loaded" />);
    expect(line()).toBeNull();
  });
});
