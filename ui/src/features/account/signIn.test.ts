import { verifyMessage } from "ethers";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ENCRYPTION_KEYS_KEY } from "./boxKeys";
import { getSessionKey } from "./sessionKey";
import {
  UNEXPECTED_CHALLENGE,
  buildAuthorizationMessage,
  expectedChallenge,
  isExpectedChallenge,
  saveAndSignIn,
  signInWithPassword,
  toConnectionError,
  type LoginStep,
} from "./signIn";
import { hostWithFetch, json, type Route } from "./testSupport";
import { AUTH_EXPIRES_AT_KEY, getToken } from "./service/token";
import { ENCRYPTED_KEY_KEY, WALLET_KEY } from "./wallet";

// Each seal or unlock derives its key at 600,000 iterations: slow on a loaded machine.
const SLOW = { timeout: 30_000 };

const KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const ADDRESS = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__KESTRUN_PAGE_SETTINGS__;
});

describe("the authorisation text", () => {
  it("is five exact lines, its times 720 hours apart", () => {
    const { text, expires } = buildAuthorizationMessage(ADDRESS, 720, new Date(Date.UTC(2026, 11, 15, 3, 4, 5, 6)));
    expect(text).toBe(
      "授权 drumvale 自动扣除积分\n" +
        `钱包地址: ${ADDRESS}\n` +
        "授权时长: 720 小时\n" +
        "创建时间: 2026-12-15T03:04:05.006Z\n" +
        "过期时间: 2027-01-14T03:04:05.006Z",
    );
    expect(expires).toBe("2027-01-14T03:04:05.006Z");
  });
});

describe("the challenge", () => {
  const nonce = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
  const expected = `Sign in to Kestrun\nAddress: ${ADDRESS}\nNonce: ${nonce}`;
  it.each([
    ["the expected text", expected, nonce, true],
    ["address in lower case", `Sign in to Kestrun\nAddress: ${ADDRESS.toLowerCase()}\nNonce: ${nonce}`, nonce, true],
    ["another nonce", `Sign in to Kestrun\nAddress: ${ADDRESS}\nNonce: ffff`, nonce, false],
    ["another address", `Sign in to Kestrun\nAddress: 0x0000000000000000000000000000000000000001\nNonce: ${nonce}`, nonce, false],
    ["an authorisation text", `授权 drumvale 自动扣除积分\n钱包地址: ${ADDRESS} ${nonce}`, nonce, false],
    // Whole, not a part: nothing before, after or in between.
    ["a blank before an authorisation text", ` 授权 drumvale 自动扣除积分\n钱包地址: ${ADDRESS} ${nonce}`, nonce, false],
    ["text after it", `${expected}\n授权时长: 720 小时`, nonce, false],
    ["text before it", `授权 drumvale 自动扣除积分\n${expected}`, nonce, false],
    ["only its start", expected.slice(0, -1), nonce, false],
    ["other words around nonce and address", `Sign in ${ADDRESS} ${nonce}`, nonce, false],
    ["no nonce issued", `Sign in ${ADDRESS}`, undefined, false],
    ["an empty nonce", `Sign in ${ADDRESS}`, "", false],
    ["no message", undefined, nonce, false],
  ])("%s", (_name, message, given, signed) => expect(isExpectedChallenge(message, given, ADDRESS)).toBe(signed));

  it("follows the page setting, which must hold both places", () => {
    const template = "kestrun.example wants you to sign in\n{address}\n{nonce}";
    window.__KESTRUN_PAGE_SETTINGS__ = { SIGN_IN_CHALLENGE: template };
    expect(isExpectedChallenge(`kestrun.example wants you to sign in\n${ADDRESS}\n${nonce}`, nonce, ADDRESS)).toBe(true);
    expect(isExpectedChallenge(expected, nonce, ADDRESS)).toBe(false);
    for (const without of ["Sign in {address}", "Sign in {nonce}"])
      expect(isExpectedChallenge(without.replace("{address}", ADDRESS).replace("{nonce}", nonce), nonce, ADDRESS, without)).toBe(false);
    expect(expectedChallenge("{address}/{nonce}/$&", "0xA", "n$1")).toBe("0xA/n$1/$&");
  });
});

describe("connection texts", () => {
  it.each([
    ["TypeError: Failed to fetch", "无法连接服务器 (svc.test)，请检查网络连接或防火墙设置"],
    ["NetworkError when attempting to fetch resource.", "无法连接服务器 (svc.test)，请检查网络连接或防火墙设置"],
    ["net::ERR_CONNECTION_REFUSED", "无法连接服务器 (svc.test)，请检查网络连接或防火墙设置"],
    ["connect ECONNREFUSED 127.0.0.1:1", "无法连接服务器 (svc.test)，请检查网络连接或防火墙设置"],
    ["DNS lookup failed", "无法连接服务器 (svc.test)，请检查网络连接或防火墙设置"],
    ["Request timed out", "连接服务器超时，请检查网络连接或防火墙设置"],
    ["The operation was aborted", "连接服务器超时，请检查网络连接或防火墙设置"],
    ["Invalid signature", "Invalid signature"],
  ])("%s", (text, shown) => {
    window.__KESTRUN_PAGE_SETTINGS__ = { SERVICE_BASE_URL: "https://svc.test:8443/" };
    expect(toConnectionError(new Error(text)).message).toBe(shown);
  });
});

// A service that checks both signatures for real and records the order of the calls.
function service(overrides: Partial<Record<string, Route>> = {}) {
  const nonce = "0123456789abcdef0123456789abcdef";
  const message = `Sign in to Kestrun\nAddress: ${ADDRESS}\nNonce: ${nonce}`;
  const routes: Record<string, Route> = {
    "/auth/nonce": () => json(200, { nonce, message }),
    "/auth/login": (_url, init) => {
      const body = JSON.parse(String(init.body));
      const ok = verifyMessage(message, body.signature) === ADDRESS && body.nonce === nonce && body.auth_duration_hours === 720;
      return ok ? json(200, { token: "jwt.token.here" }) : json(401, { error: "Invalid signature" });
    },
    ...overrides,
  };
  const env = hostWithFetch((url, init) => routes[new URL(url).pathname.replace("/api/v1", "")]!(url, init), {
    save_crash_session: () => null,
  });
  env.pageFetch.mockImplementation(async (url) => {
    if (String(url).endsWith("/api/point/getWalletID")) return json(200, { success: true, data: "TQ1", msg: "success" });
    throw new TypeError("Failed to fetch");
  });
  return env;
}

describe("signing in", SLOW, () => {
  it("stores the wallet, signs both texts and keeps the token, the key and the box key", async () => {
    const { host, hostFetch } = service();
    const steps: LoginStep[] = [];
    const record = await saveAndSignIn(KEY.slice(2), "password1", (s) => steps.push(s));
    expect(record.address).toBe(ADDRESS);
    expect(steps).toEqual(["saving_wallet", "signing", "connecting_server", "authenticating", "preparing_keys"]);
    expect(getToken()).toBe("jwt.token.here");
    const login = JSON.parse(String(hostFetch.mock.calls[1][1].body));
    const expiresAt = localStorage.getItem(AUTH_EXPIRES_AT_KEY)!;
    const authText = buildAuthorizationMessage(ADDRESS, 720, new Date(Date.parse(expiresAt) - 720 * 3_600_000)).text;
    expect(verifyMessage(authText, login.auth_signature)).toBe(ADDRESS);
    expect(getSessionKey()).toBe(KEY);
    await vi.waitFor(() => expect(host.callsOf("save_crash_session")).toEqual([{ data: KEY }]));
    expect(JSON.parse(localStorage.getItem(ENCRYPTION_KEYS_KEY)!).secretKey).toBeUndefined();
    const logged = JSON.stringify(host.callsOf("append_debug_log"));
    for (const secret of [KEY.slice(2), "password1", login.signature.slice(2), login.auth_signature.slice(2), "jwt.token.here"])
      expect(logged).not.toContain(secret);
  });

  it("signs nothing when the challenge is not the expected one", async () => {
    const { hostFetch } = service({ "/auth/nonce": () => json(200, { message: `Sign in ${ADDRESS}` }) });
    await expect(saveAndSignIn(KEY, "password1", () => {})).rejects.toThrow(UNEXPECTED_CHALLENGE);
    expect(hostFetch.mock.calls.map(([url]) => new URL(url).pathname)).toEqual(["/api/v1/auth/nonce"]);
    expect(getToken()).toBeNull();
    expect(localStorage.getItem(WALLET_KEY)).not.toBeNull();
  });

  it("turns an unreachable service into the connection text and keeps the wallet", async () => {
    service({
      "/auth/nonce": () => {
        throw new TypeError("Failed to fetch");
      },
    });
    await expect(saveAndSignIn(KEY, "password1", () => {})).rejects.toThrow("无法连接服务器 (svc.test)");
    expect(localStorage.getItem(ENCRYPTED_KEY_KEY)).not.toBeNull();
    expect(getToken()).toBeNull();
  });

  it("signs a stored wallet in again by its password", async () => {
    service();
    await saveAndSignIn(KEY, "password1", () => {});
    localStorage.removeItem("drumvale_auth_token");
    await expect(signInWithPassword("password2", () => {})).rejects.toThrow("Wrong password");
    expect(getToken()).toBeNull();
    const steps: LoginStep[] = [];
    await signInWithPassword("password1", (s) => steps.push(s));
    expect(steps[0]).toBe("unlocking_wallet");
    expect(getToken()).toBe("jwt.token.here");
  });
});
