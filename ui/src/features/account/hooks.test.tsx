import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { ENCRYPTION_KEYS_KEY, currentEncryptionKeys, storeWalletEncryptionKeys } from "./boxKeys";
import { sealPrivateKey } from "./keySealing";
import { AUTH_EXPIRED_EVENT } from "./service/apiClient";
import { AUTH_TOKEN_KEY } from "./service/token";
import { clearSessionKey, getSessionKey } from "./sessionKey";
import { SYNC_AFTER_UNLOCK_MS, useManualUnlock, useSessionKeyRestore } from "./useSessionKey";
import { useWallet } from "./useWallet";
import { ENCRYPTED_KEY_KEY, WALLET_KEY } from "./wallet";

// Each seal or unlock derives its key at 600,000 iterations: slow on a loaded machine.
const SLOW = { timeout: 30_000 };

const KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const RECORD = JSON.stringify({ address: "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", publicKey: "0x04", isLocked: false });

afterEach(() => {
  clearSessionKey();
  vi.useRealTimers();
});

function signedIn() {
  localStorage.setItem(WALLET_KEY, RECORD);
  localStorage.setItem(AUTH_TOKEN_KEY, "token");
}

describe("useWallet", () => {
  it("drops the sign-in on the auth-expired event and keeps the wallet", async () => {
    signedIn();
    const { result } = renderHook(() => useWallet());
    await waitFor(() => expect(result.current.isAuthenticated).toBe(true));
    act(() => void window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT)));
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.wallet?.address).toMatch(/^0x2c75/);
  });

  it("closing the wallet removes token, record, key and credential, and keeps the box public key", async () => {
    const host = installMockHost({ clear_crash_session: () => null });
    signedIn();
    localStorage.setItem(ENCRYPTED_KEY_KEY, "v2:1:AAAA");
    storeWalletEncryptionKeys(KEY);
    const { result } = renderHook(() => useWallet());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    await act(() => result.current.logout());
    expect(Object.keys({ ...localStorage })).toEqual([ENCRYPTION_KEYS_KEY]);
    expect(currentEncryptionKeys()).toBeNull();
    expect(result.current.wallet).toBeNull();
    expect(host.callsOf("clear_crash_session")).toHaveLength(1);
  });
});

describe("the key of this run", SLOW, () => {
  it.each([
    ["a key", KEY, KEY],
    ["nothing", null, null],
    ["a text that is no key", "garbage", null],
  ])("restores %s from the credential store at start", async (_name, stored, restored) => {
    installMockHost({ load_crash_session: () => stored });
    signedIn();
    renderHook(() => useSessionKeyRestore(true));
    await waitFor(() => expect(getSessionKey()).toBe(restored));
    if (restored) await waitFor(() => expect(localStorage.getItem(ENCRYPTION_KEYS_KEY)).not.toBeNull());
    else expect(localStorage.getItem(ENCRYPTION_KEYS_KEY)).toBeNull();
  });

  it("unlocks by hand without the service and syncs the devices 500 ms later", async () => {
    const host = installMockHost({ save_crash_session: () => null });
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    localStorage.setItem(ENCRYPTED_KEY_KEY, await sealPrivateKey(KEY, "password1", 1000));
    const sync = vi.fn(async () => {});
    const { result } = renderHook(() => useManualUnlock(sync));
    expect(await result.current("wrong")).toBe(false);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    expect(await result.current("password1")).toBe(true);
    expect(getSessionKey()).toBe(KEY);
    vi.advanceTimersByTime(SYNC_AFTER_UNLOCK_MS - 1);
    expect(sync).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(sync).toHaveBeenCalledTimes(1);
    expect(fetch).not.toHaveBeenCalled();
    expect(host.callsOf("save_crash_session")).toEqual([{ data: KEY }]);
    vi.unstubAllGlobals();
  });
});
