import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { announceAccount } from "../accountSession";
import { AUTH_TOKEN_KEY } from "../service/token";
import { hostWithFetch, json } from "../testSupport";
import { WALLET_KEY } from "../wallet";
import { allowanceText, PointsDisplay } from "./PointsDisplay";
import { pointsTabBalances } from "./pointsTabBalances";

const ADDRESS = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function signedIn() {
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address: ADDRESS, publicKey: "0x04", isLocked: false }));
  localStorage.setItem(AUTH_TOKEN_KEY, "token");
  act(() => announceAccount(ADDRESS));
}

const transactions = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ id: i, amount: -1, type: "consume", created_at: new Date().toISOString(), source: "app" }));

function renderTab(overrides: Partial<Parameters<typeof PointsDisplay>[0]> = {}) {
  const handlers = { onRefresh: vi.fn(), onBuyPoints: vi.fn(), onViewAccount: vi.fn(), onApprove: vi.fn() };
  render(<PointsDisplay points={1234567} status="loaded" isLoading={false} chainAllowance="0" needsApproval={false} {...handlers} {...overrides} />);
  return handlers;
}

describe("the points tab's balance", () => {
  it.each<["service" | "chain" | undefined, string]>([
    [undefined, "Service balance"],
    ["service", "Service balance"],
    ["chain", "On-chain balance"],
  ])("from %s is labelled %s", (source, label) => {
    renderTab({ source });
    expect(screen.getByTestId("points-source").textContent).toBe(label);
  });

  it.each<[string, number | null, "loading" | "failed" | "loaded", string, boolean]>([
    ["loading: a placeholder, never 0", null, "loading", "…", false],
    ["failed with nothing received: the reason and Retry", null, "failed", "", true],
    ["failed with an earlier answer: the value marked stale", 1200, "failed", "1,200 pts Last received value; may be out of date", true],
    ["loaded: the value", 0, "loaded", "0 pts", false],
  ])("%s", (_, points, status, shown, failure) => {
    const { onRefresh } = renderTab({ points, status, error: "Service unavailable" });
    expect(screen.queryByTestId("points-balance")?.textContent ?? "").toBe(shown);
    expect(screen.queryAllByRole("alert").some((a) => a.textContent?.includes("Could not load: Service unavailable"))).toBe(failure);
    if (failure) {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      expect(onRefresh).toHaveBeenCalledOnce();
    }
  });
});

describe("the points tab", () => {
  it.each([
    ["0", "0 pts"],
    ["9999", "9,999 pts"],
    ["1000000000000000", "1,000,000,000,000,000 pts"],
    ["1000000000000001", "Unlimited"],
    [(2n ** 256n - 1n).toString(), "Unlimited"],
  ])("allowance %s reads %s", (allowance, text) => expect(allowanceText(allowance, "Unlimited", "pts")).toBe(text));

  it("shows 50 of 100 rows with the recent-only line, the balance grouped and the shortfall in yellow", async () => {
    signedIn();
    hostWithFetch((url) => json(200, url.includes("/points/transactions") ? { transactions: transactions(100), total: 100 } : {}));
    const { onApprove } = renderTab({ needsApproval: true, tarnquillId: "TQ1" });
    await waitFor(() => expect(screen.getAllByTestId("history-row")).toHaveLength(50));
    expect(screen.getByText("Only showing recent 50 records")).toBeTruthy();
    expect(screen.getByTestId("points-balance").textContent).toBe("1,234,567 pts");
    expect(screen.getByText("Insufficient allowance, AI services may not work properly")).toBeTruthy();
    expect(screen.getByTestId("allowance-card").className).toContain("yellow");
    expect(screen.getByText("TQ1")).toBeTruthy();
    fireEvent.click(screen.getByText("Set Allowance"));
    expect(onApprove).toHaveBeenCalledTimes(1);
  });

  it("shows the loading placeholder, not the empty state, until the first load answers, and nothing about allowance when none is given", () => {
    signedIn();
    hostWithFetch(() => new Promise(() => {}));
    renderTab({ chainAllowance: null });
    expect(screen.getByText("Loading transactions...")).toBeTruthy();
    expect(screen.queryByText("No transaction records")).toBeNull();
    expect(screen.queryByTestId("allowance-card")).toBeNull();
  });

  it("says the history failed with its reason and recovers on Retry; the empty text only for an empty answer", async () => {
    signedIn();
    let up = false;
    hostWithFetch((url) =>
      !url.includes("/points/transactions") ? json(200, {}) : up ? json(200, { transactions: [], total: 0 }) : json(503, { error: "Service unavailable" }),
    );
    renderTab();
    await waitFor(() => expect(screen.getByTestId("history-failure").textContent).toContain("Could not load: Service unavailable"));
    expect(screen.queryByText("No transaction records")).toBeNull();
    up = true;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(screen.getByText("No transaction records")).toBeTruthy());
    expect(screen.queryByTestId("history-failure")).toBeNull();
  });

  it("marks the id copied for two seconds", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    vi.useFakeTimers();
    renderTab({ tarnquillId: "TQ9" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "copy" })));
    expect(writeText).toHaveBeenCalledWith("TQ9");
    expect(document.querySelector(".lucide-check")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(2000));
    expect(document.querySelector(".lucide-check")).toBeNull();
  });
});

describe("the points tab's on-chain balance and allowance", () => {
  type Read = "failed" | "zero" | "loaded" | "stale";
  const service = { points: { points: 12345 }, status: "loaded" as const, error: null };
  // The root's chain hook after a read of each kind; a spender is known throughout.
  function chainAfter(read: Read) {
    const received = read === "zero" ? "0" : read === "failed" ? null : "2500";
    return {
      balance: received === null ? null : { balance: "", formatted: "", display: received },
      balanceStatus: read === "failed" || read === "stale" ? ("failed" as const) : ("loaded" as const),
      allowance: received,
      allowanceStatus: read === "failed" || read === "stale" ? ("failed" as const) : ("loaded" as const),
      spenderStatus: "accepted" as const,
      needsApproval: read !== "failed" && read !== "stale" && Number(received) < 10_000,
    };
  }

  it.each<[string, Read, string, string, string, boolean, boolean]>([
    // label, read, balance shown, its source, the allowance card, the approval prompt, the chain's failure line
    ["no node answers: the service's balance, the chain said unavailable", "failed", "12,345 pts", "Service balance", "Allowance unavailable", false, true],
    ["a zero the chain sent shows as 0", "zero", "0 pts", "On-chain balance", "Current allowance: 0 pts", true, false],
    ["read: the chain's balance", "loaded", "2,500 pts", "On-chain balance", "Current allowance: 2,500 pts", true, false],
    ["read once, failed since: the values marked stale", "stale", "2,500 pts Last received value; may be out of date", "On-chain balance", "Current allowance: 2,500 pts Last received value; may be out of date", false, true],
  ])("%s", (_, read, balance, source, allowance, prompt, chainFailure) => {
    const { onRefresh } = renderTab(pointsTabBalances(chainAfter(read), service, true));
    expect(screen.getByTestId("points-balance").textContent).toBe(balance);
    expect(screen.getByTestId("points-source").textContent).toBe(source);
    const card = screen.getByTestId("allowance-card");
    expect(card.textContent).toContain(allowance);
    expect(card.textContent!.includes("Insufficient allowance")).toBe(prompt);
    expect(card.className.includes("yellow")).toBe(prompt);
    const failure = screen.queryByTestId("chain-balance-failure");
    expect(failure?.textContent ?? null).toBe(chainFailure ? "Could not load: On-chain balance unavailableRetry" : null);
    if (read === "failed") expect(document.body.textContent).not.toMatch(/\b0 pts/);
    if (failure) {
      fireEvent.click(within(failure).getByRole("button", { name: "Retry" }));
      expect(onRefresh).toHaveBeenCalledOnce();
    }
  });

  it.each<[string, "loading" | "refused" | "failed", string, string]>([
    // label, what the service said of the spender, the card's reason, its test id
    ["no spender read yet: a placeholder, never a zero", "loading", "…", "allowance-loading"],
    ["a spender the panel does not accept", "refused", "The service names no spender this panel accepts", "allowance-no-spender"],
    ["the spender could not be read", "failed", "Could not load: Could not learn the spender from the service", "allowance-spender-failure"],
  ])("the allowance card stays without an allowance: %s", (_, spenderStatus, reason, testId) => {
    const chain = { ...chainAfter("loaded"), allowance: null, allowanceStatus: "loading" as const, spenderStatus, needsApproval: false };
    const { onRefresh, onApprove } = renderTab(pointsTabBalances(chain, service, true));
    const card = screen.getByTestId("allowance-card");
    expect(within(card).getByTestId(testId).textContent).toContain(reason);
    expect(card.textContent).not.toMatch(/\b0 pts/);
    fireEvent.click(within(card).getByRole("button", { name: "Set Allowance" }));
    expect(onApprove).toHaveBeenCalledOnce();
    if (spenderStatus !== "loading") {
      fireEvent.click(within(card).getByRole("button", { name: "Retry" }));
      expect(onRefresh).toHaveBeenCalledOnce();
    }
  });

  it("an unconfigured chain shows neither its balance nor an allowance card", () => {
    renderTab(pointsTabBalances({ ...chainAfter("failed"), balanceStatus: "loading", allowanceStatus: "loading" }, service, false));
    expect(screen.getByTestId("points-source").textContent).toBe("Service balance");
    expect(screen.queryByTestId("allowance-card")).toBeNull();
    expect(screen.queryByTestId("chain-balance-failure")).toBeNull();
  });
});
