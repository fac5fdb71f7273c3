import { verifyMessage } from "ethers";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ENCRYPTION_KEYS_KEY, deriveEncryptionKeyPairFromHex, storeWalletEncryptionKeys, storedPublicKey } from "./boxKeys";
import { SEAL_ITERATIONS, encodeBase64, openSealedKey, sealPrivateKey } from "./keySealing";
import { json } from "./testSupport";
import { ENCRYPTED_KEY_KEY, WALLET_KEY, formatAddress, loadWallet, saveWallet, signMessage, unlockPrivateKey } from "./wallet";

// Each seal or unlock derives its key at 600,000 iterations: slow on a loaded machine.
const SLOW = { timeout: 30_000 };

// A known key: its address is fixed.
const KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const ADDRESS = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const PASSWORD = "correct horse";

afterEach(() => vi.unstubAllGlobals());

function storeFetch(answer: unknown = { success: true, data: "TQ1234", msg: "success" }) {
  const fetch = vi.fn(async () => json(200, answer));
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

// The oldest stored form: key text XOR the password's character codes.
const xorForm = (key: string, password: string) =>
  encodeBase64(Uint8Array.from(key, (c, i) => c.charCodeAt(0) ^ password.charCodeAt(i % password.length)));

describe("saving a wallet", SLOW, () => {
  it("stores the record and the sealed key, which the password opens", async () => {
    storeFetch();
    await saveWallet(KEY.slice(2), PASSWORD);
    expect(loadWallet()).toEqual({ address: ADDRESS, publicKey: expect.stringMatching(/^0x04[0-9a-f]{128}$/), isLocked: false, tarnquillId: "TQ1234" });
    expect(localStorage.getItem(ENCRYPTED_KEY_KEY)).toMatch(new RegExp(`^v2:${SEAL_ITERATIONS}:[A-Za-z0-9+/]{147}=$`));
    expect(await unlockPrivateKey("wrong password")).toBeNull();
    expect(await unlockPrivateKey(PASSWORD)).toBe(KEY);
  });

  it.each([
    ["all zeros", `0x${"0".repeat(64)}`],
    ["beyond the curve order", `0x${"f".repeat(64)}`],
    ["too short", "0x1234"],
  ])("refuses a key that is %s before anything is stored or asked", async (_name, key) => {
    const fetch = storeFetch();
    await expect(saveWallet(key, PASSWORD)).rejects.toThrow();
    expect(fetch).not.toHaveBeenCalled();
    expect(localStorage.length).toBe(0);
  });

  it("stores the record without an id when the points store refuses", async () => {
    storeFetch({ success: false, data: "", msg: "invalid wallet" });
    await saveWallet(KEY, PASSWORD);
    expect(loadWallet()).not.toHaveProperty("tarnquillId");
  });
});

describe("reading what is stored", SLOW, () => {
  it.each([["not json", "{"], ["no address", '{"publicKey":"0x04"}'], ["a list", "[]"], ["null", "null"]])(
    "an unparsable record (%s) reads as none",
    (_name, text) => {
      localStorage.setItem(WALLET_KEY, text);
      expect(loadWallet()).toBeNull();
    },
  );

  it.each([
    ["not Base64", "v2:1000:!!!"],
    ["cut short", "v2:1000:AAAA"],
    ["an absurd iteration count", "v2:99999999:AAAA"],
    ["a later version", "v3:1000:AAAA"],
    ["empty", ""],
  ])("a damaged sealed key (%s) opens to none", async (_name, stored) => {
    localStorage.setItem(ENCRYPTED_KEY_KEY, stored);
    expect(await unlockPrivateKey(PASSWORD)).toBeNull();
  });

  it("seals the same key differently each time, and both open", async () => {
    const [a, b] = [await sealPrivateKey(KEY, PASSWORD, 1000), await sealPrivateKey(KEY, PASSWORD, 1000)];
    expect(a).not.toBe(b);
    expect(await openSealedKey(a, PASSWORD)).toEqual({ privateKey: KEY, reseal: true });
    expect(await openSealedKey(b, PASSWORD)).toEqual({ privateKey: KEY, reseal: true });
  });

  it.each([
    // The same layout without a prefix, at 100,000 iterations.
    ["the 100,000-iteration form", async () => (await sealPrivateKey(KEY, PASSWORD, 100_000)).replace("v2:100000:", "")],
    ["the XOR form", async () => xorForm(KEY, PASSWORD)],
  ])("re-seals %s at the first unlock and keeps it on a wrong password", async (_name, make) => {
    const old = await make();
    localStorage.setItem(ENCRYPTED_KEY_KEY, old);
    expect(await unlockPrivateKey("not the password")).toBeNull();
    expect(localStorage.getItem(ENCRYPTED_KEY_KEY)).toBe(old);
    expect(await unlockPrivateKey(PASSWORD)).toBe(KEY);
    const resealed = localStorage.getItem(ENCRYPTED_KEY_KEY)!;
    expect(resealed.startsWith(`v2:${SEAL_ITERATIONS}:`)).toBe(true);
    expect(await openSealedKey(resealed, PASSWORD)).toEqual({ privateKey: KEY, reseal: false });
  });
});

describe("signing and the box keys", () => {
  it("signs a personal message that recovers the wallet's address", async () => {
    const message = "授权 drumvale\nline two";
    const signature = await signMessage(message, KEY.slice(2));
    expect(signature).toMatch(/^0x[0-9a-f]{128}(1b|1c)$/);
    expect(verifyMessage(message, signature)).toBe(ADDRESS);
  });

  it("derives one pair with or without 0x, and stores only its public half", () => {
    const pair = deriveEncryptionKeyPairFromHex(KEY);
    expect(deriveEncryptionKeyPairFromHex(KEY.slice(2))).toEqual(pair);
    expect(storeWalletEncryptionKeys(KEY)).toEqual(pair);
    expect(JSON.parse(localStorage.getItem(ENCRYPTION_KEYS_KEY)!)).toEqual({ publicKey: pair.publicKey, derivedFrom: "wallet" });
  });

  it("drops a secret key stored by an older version", () => {
    localStorage.setItem(ENCRYPTION_KEYS_KEY, JSON.stringify({ publicKey: "P", secretKey: "S", derivedFrom: "wallet" }));
    expect(storedPublicKey()).toBe("P");
    expect(JSON.parse(localStorage.getItem(ENCRYPTION_KEYS_KEY)!)).toEqual({ publicKey: "P", derivedFrom: "wallet" });
  });

  it.each([
    [ADDRESS, "0x2c75...a65c23"],
    ["0x1234567890abc", "0x1234567890abc"],
    ["0x1234567890abcdef", "0x1234...abcdef"],
  ])("formats %s as %s", (address, shown) => expect(formatAddress(address)).toBe(shown));
});
