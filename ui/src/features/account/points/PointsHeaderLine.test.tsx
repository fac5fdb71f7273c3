import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useLanguageStore } from "../../../i18n";
import { WALLET_KEY } from "../wallet";
import { PointsHeaderLine } from "./PointsHeaderLine";

const line = () => screen.queryByTestId("points-header-line")?.textContent ?? null;

beforeEach(() => {
  act(() => useLanguageStore.getState().setLocale("en"));
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address: "0xabc", publicKey: "0x04", isLocked: false }));
});

describe("PointsHeaderLine", () => {
  it.each([
    [12345, false, `${(12345).toLocaleString()} points`],
    [null, true, "Loading..."],
    [null, false, null],
    [0, true, "0 points"],
  ])("in the settings header, points %s while loading %s read %j", (points, isLoading, text) => {
    render(<PointsHeaderLine variant="settings" points={points} isLoading={isLoading} />);
    expect(line()).toBe(text);
  });

  it("in the main header shows 0 while none are known, the unit, and buys", () => {
    const onBuyPoints = vi.fn();
    render(<PointsHeaderLine variant="main" points={undefined} onBuyPoints={onBuyPoints} />);
    expect(line()).toBe("0ptsBuy Points");
    fireEvent.click(screen.getByRole("button", { name: "Buy Points" }));
    expect(onBuyPoints).toHaveBeenCalledOnce();
  });

  it("shows nothing without a wallet record", () => {
    localStorage.clear();
    render(<PointsHeaderLine variant="settings" points={5} isLoading={false} />);
    expect(line()).toBeNull();
  });
});
