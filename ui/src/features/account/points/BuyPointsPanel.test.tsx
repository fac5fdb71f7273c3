import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SERVICE, hostWithFetch, json } from "../testSupport";
import { WALLET_KEY } from "../wallet";
import { BuyPointsPanel } from "./BuyPointsPanel";

const ADDRESS = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const STORE = "https://store.test";

afterEach(() => vi.unstubAllGlobals());

function setUp(storeAnswer: unknown, openUrl: () => unknown = () => null) {
  localStorage.setItem(WALLET_KEY, JSON.stringify({ address: ADDRESS, publicKey: "0x04", isLocked: false }));
  const parts = hostWithFetch(() => json(500, {}), { open_url: openUrl });
  // The store is asked through the page's own fetch.
  const storeFetch = vi.fn(async (_url: string) => json(200, storeAnswer));
  vi.stubGlobal("fetch", storeFetch);
  window.__KESTRUN_PAGE_SETTINGS__ = { ...window.__KESTRUN_PAGE_SETTINGS__, POINTS_STORE_URL: `${STORE}/` };
  const open = vi.fn();
  vi.stubGlobal("open", open);
  return { ...parts, open, storeFetch };
}

const press = () => act(async () => fireEvent.click(screen.getByText("Go to Tarnquill to buy points")));

describe("the buy panel", () => {
  it("asks the store for a missing id, keeps it and opens the escaped purchase address", async () => {
    const { host, storeFetch } = setUp({ success: true, data: "TQ a&b", msg: "success" });
    render(<BuyPointsPanel />);
    await press();
    expect(storeFetch.mock.calls[0][0]).toBe(`${SERVICE}/api/point/getWalletID`);
    expect(host.callsOf("open_url")).toEqual([{ url: `${STORE}/pricing.html?id=TQ%20a%26b` }]);
    expect(JSON.parse(localStorage.getItem(WALLET_KEY)!).tarnquillId).toBe("TQ a&b");
    expect(screen.getByText("Go to Tarnquill to buy points")).toBeTruthy();
  });

  it("reports a store that gives no id and opens nothing", async () => {
    const { host, open } = setUp({ success: false, data: "", msg: "no" });
    render(<BuyPointsPanel />);
    await press();
    expect(screen.getByRole("alert").textContent).toBe("Unable to get user ID, please try again later");
    expect([host.callsOf("open_url"), open.mock.calls]).toEqual([[], []]);
  });

  it("falls back to a new window when the host refuses the address", async () => {
    const { open, storeFetch } = setUp({}, () => {
      throw "refused";
    });
    render(<BuyPointsPanel tarnquillId="TQ1" />);
    expect(screen.getByText("TQ1")).toBeTruthy();
    await press();
    expect(storeFetch).not.toHaveBeenCalled();
    expect(open).toHaveBeenCalledWith(`${STORE}/pricing.html?id=TQ1`, "_blank");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
