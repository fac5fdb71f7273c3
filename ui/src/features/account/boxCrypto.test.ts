import { renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";

// Each seal or unlock derives its key: slow on a loaded machine.
const SLOW = { timeout: 30_000 };

const KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const RECORD = JSON.stringify({ address: "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23", publicKey: "0x04", isLocked: false });

// The account's modules as a fresh page has them: the box library not fetched yet.
async function freshPage() {
  vi.resetModules();
  return {
    crypto: await import("./boxCrypto"),
    keys: await import("./boxKeys"),
    hooks: await import("./useSessionKey"),
    sealing: await import("./keySealing"),
  };
}

describe("the box library, fetched when the wallet key reaches the page", SLOW, () => {
  beforeEach(() => {
    localStorage.setItem("drumvale_wallet", RECORD);
    localStorage.setItem("drumvale_auth_token", "token");
  });

  // The ways the key arrives after start; each must leave the box pair made.
  const arrivals: Array<[string, (page: Awaited<ReturnType<typeof freshPage>>) => Promise<void>]> = [
    [
      "restored from the credential store",
      async ({ hooks }) => {
        installMockHost({ load_crash_session: () => KEY });
        renderHook(() => hooks.useSessionKeyRestore(true));
      },
    ],
    [
      "unlocked by hand",
      async ({ hooks, sealing }) => {
        installMockHost({ save_crash_session: () => null });
        localStorage.setItem("drumvale_encrypted_key", await sealing.sealPrivateKey(KEY, "password1", 1000));
        const { result } = renderHook(() => hooks.useManualUnlock(async () => {}));
        expect(await result.current("password1")).toBe(true);
      },
    ],
  ];

  it.each(arrivals)("derives the pair for a key %s", async (_name, arrive) => {
    const page = await freshPage();
    expect(() => page.crypto.boxCrypto()).toThrow("The box library is not loaded");
    await arrive(page);
    await waitFor(() => expect(page.keys.currentEncryptionKeys()).not.toBeNull());
    expect(page.keys.currentEncryptionKeys()).toEqual(page.keys.deriveEncryptionKeyPairFromHex(KEY));
  });
});
