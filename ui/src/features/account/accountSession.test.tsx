import { act, render, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useAppStore } from "../../store/appStore";
import { installMockHost } from "../../test/mockHost";
import { currentEncryptionKeys, storeWalletEncryptionKeys } from "./boxKeys";
import { getSessionKey, restoreSessionKey } from "./sessionKey";
import { announceAccount, currentAccount, isCurrentAccount, nextSession, storedSession, useAccountState } from "./accountSession";
import { AUTH_EXPIRED_EVENT } from "./service/apiClient";
import { AUTH_TOKEN_KEY } from "./service/token";
import { useWallet } from "./useWallet";
import { WALLET_KEY } from "./wallet";

const A = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const B = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";

describe("the account session", () => {
  it.each<[string, string | null, string | null, boolean]>([
    ["the same account", A, A, false],
    ["the same account in another case", A, A.toLowerCase(), false],
    ["still signed out", null, null, false],
    ["still signed out, written empty", "", null, false],
    ["a sign-in", null, A, true],
    ["a sign-out", A, null, true],
    ["another account", A, B, true],
  ])("%s: a new generation %s", (_, from, to, changes) => {
    const held = { generation: 4, address: from };
    const next = nextSession(held, to);
    expect(next === held).toBe(!changes);
    expect(next.generation).toBe(changes ? 5 : 4);
  });

  it("starts from the stored wallet and token: signed in only with both", () => {
    expect(storedSession().address).toBeNull();
    localStorage.setItem(WALLET_KEY, JSON.stringify({ address: A }));
    expect(storedSession().address).toBeNull();
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    expect(storedSession().address).toBe(A);
  });

  it.each([
    ["an empty address", JSON.stringify({ address: "" })],
    ["an address that is no text", JSON.stringify({ address: 7 })],
    ["a damaged record", "{"],
  ])("starts signed out from a stored wallet with %s, as the wallet module reads it", (_, record) => {
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    localStorage.setItem(WALLET_KEY, record);
    expect(storedSession().address).toBeNull();
  });

  it("a load begun for one account is not current once another signed in", () => {
    act(() => announceAccount(A));
    const asked = currentAccount().generation;
    expect(isCurrentAccount(asked)).toBe(true);
    act(() => announceAccount(A));
    expect(isCurrentAccount(asked)).toBe(true);
    act(() => announceAccount(B));
    expect(isCurrentAccount(asked)).toBe(false);
  });
});

describe("useAccountState", () => {
  it("shows its initial value in the very render that follows an account change, never the earlier one's", () => {
    act(() => announceAccount(A));
    const seen: Array<[number, string]> = [];
    let set: (value: string) => void = () => {};
    function Holder() {
      const [value, setValue] = useAccountState("none");
      set = setValue;
      const generation = currentAccount().generation;
      seen.push([generation, value]);
      return <span>{value}</span>;
    }
    const { container } = render(<Holder />);
    act(() => set("A's points"));
    expect(container.textContent).toBe("A's points");
    const first = currentAccount().generation;
    act(() => announceAccount(null));
    expect(container.textContent).toBe("none");
    act(() => announceAccount(B));
    act(() => set("B's points"));
    expect(container.textContent).toBe("B's points");
    expect(seen.filter(([generation, value]) => generation !== first && value === "A's points")).toEqual([]);
  });

  it("an update function starts from the initial value under a new account", () => {
    act(() => announceAccount(A));
    const { result } = renderHook(() => useAccountState<number[]>([]));
    act(() => result.current[1]((held) => [...held, 1]));
    act(() => announceAccount(B));
    act(() => result.current[1]((held) => [...held, 2]));
    expect(result.current[0]).toEqual([2]);
  });
});

describe("useWallet announces the account", () => {
  it("signed in at start, signed out by an expiry and by Close Wallet", async () => {
    localStorage.setItem(WALLET_KEY, JSON.stringify({ address: A, publicKey: "0x04", isLocked: false }));
    localStorage.setItem(AUTH_TOKEN_KEY, "t");
    act(() => announceAccount(null));
    const { result } = renderHook(() => useWallet());
    expect(currentAccount().address).toBe(A);
    act(() => void window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT)));
    expect(currentAccount().address).toBeNull();
    act(() => announceAccount(A));
    await act(() => result.current.logout());
    expect(currentAccount().address).toBeNull();
  });
});

describe("another tab's change of the stored account", () => {
  const KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  const record = (address: string) => JSON.stringify({ address, publicKey: "0x04", isLocked: false });
  // What another tab does to the shared storage, and the event this tab then receives.
  const elsewhere = (change: () => void, key: string | null) =>
    act(() => {
      change();
      window.dispatchEvent(new StorageEvent("storage", { key, storageArea: localStorage }));
    });
  const closedThere = () => {
    localStorage.removeItem(AUTH_TOKEN_KEY);
    localStorage.removeItem(WALLET_KEY);
  };
  const signedInThere = (address: string, token: string) => () => {
    localStorage.setItem(WALLET_KEY, record(address));
    localStorage.setItem(AUTH_TOKEN_KEY, token);
  };

  it.each<[string, () => void, string | null, string | null, boolean]>([
    ["Close Wallet", closedThere, AUTH_TOKEN_KEY, null, true],
    ["Close Wallet, then a sign-in of another account, seen at once", () => (closedThere(), signedInThere(B, "b")()), WALLET_KEY, B, true],
    ["the storage cleared", () => localStorage.clear(), null, null, true],
    ["a refreshed token of the same account", signedInThere(A, "fresh"), AUTH_TOKEN_KEY, A, false],
    ["a change of something else", () => localStorage.setItem("kestrun_bridge_seen", "{}"), "kestrun_bridge_seen", A, false],
  ])("%s: this tab follows, keeping nothing of the earlier account's key", async (_name, change, key, follows, changed) => {
    const host = installMockHost({ load_crash_session: () => KEY, clear_crash_session: () => null });
    signedInThere(A, "a")();
    act(() => announceAccount(null));
    act(() => useAppStore.getState().setAccountChangedInAnotherTab(false));
    const { result } = renderHook(() => useWallet());
    await act(() => restoreSessionKey());
    storeWalletEncryptionKeys(KEY);
    const generation = currentAccount().generation;

    elsewhere(change, key);
    expect([currentAccount().address, result.current.wallet?.address ?? null, result.current.isAuthenticated]).toEqual([follows, follows, follows !== null]);
    expect(currentAccount().generation).toBe(changed ? generation + 1 : generation);
    expect(useAppStore.getState().accountChangedInAnotherTab).toBe(changed);
    expect([getSessionKey() === null, currentEncryptionKeys() === null]).toEqual([changed, changed]);
    // The credential store's copy is the other tab's now: left alone.
    expect(host.callsOf("clear_crash_session")).toEqual([]);
  });

  it("this tab's own sign-out takes the notice away", async () => {
    installMockHost({ clear_crash_session: () => null });
    signedInThere(A, "a")();
    const { result } = renderHook(() => useWallet());
    elsewhere(signedInThere(B, "b"), WALLET_KEY);
    expect(useAppStore.getState().accountChangedInAnotherTab).toBe(true);
    await act(() => result.current.logout());
    expect(useAppStore.getState().accountChangedInAnotherTab).toBe(false);
  });
});
