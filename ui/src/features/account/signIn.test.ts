import { verifyMessage } from "ethers";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ENCRYPTION_KEYS_KEY } from "./boxKeys";
import { getSessionKey } from "./sessionKey";
import {
  UNEXPECTED_CHALLENGE,
  buildAuthorizationMessage,
  expectedChallenge,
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

describe("the challenge", SLOW, () => {
  const OTHER_NONCE = "ffffffffffffffffffffffffffffffff";
  const TEMPLATE = "kestrun.example wants you to sign in\n{address}\n{nonce}";
  // The service's own wording.
  const worded = (address: string, nonce: string, more = "") =>
    `example.com wants you to sign in with your wallet.\n\nAddress: ${address}\nNonce: ${nonce}\nIssued At: 2026-12-16T10:00:00Z${more}`;
  const padTo = (text: string, bytes: number, unit = "x") => text + unit.repeat((bytes - new TextEncoder().encode(text).length) / new TextEncoder().encode(unit).length);
  // [case, the service's answer for the nonce it issues, SIGN_IN_CHALLENGE, signed]
  const cases: Array<[string, (nonce: string) => { nonce?: string; message?: unknown }, string, boolean]> = [
    ["the service's wording with an issue time, address in checksum case", (n) => ({ nonce: n, message: worded(ADDRESS, n) }), "", true],
    ["the same with the address in lower case", (n) => ({ nonce: n, message: worded(ADDRESS.toLowerCase(), n) }), "", true],
    ["the fake service's short wording", (n) => ({ nonce: n, message: `Sign in to Kestrun\nAddress: ${ADDRESS}\nNonce: ${n}` }), "", true],
    ["exactly 2 KiB", (n) => ({ nonce: n, message: padTo(worded(ADDRESS, n, "\n"), 2048) }), "", true],
    ["without the nonce", (n) => ({ nonce: n, message: worded(ADDRESS, "") }), "", false],
    ["with the nonce of another answer", (n) => ({ nonce: n, message: worded(ADDRESS, OTHER_NONCE) }), "", false],
    ["without the address", (n) => ({ nonce: n, message: worded("", n) }), "", false],
    ["with another address", (n) => ({ nonce: n, message: worded("0x0000000000000000000000000000000000000001", n) }), "", false],
    ["holding the authorisation text's first line", (n) => ({ nonce: n, message: worded(ADDRESS, n, "\n授权 drumvale 自动扣除积分") }), "", false],
    ["an authorisation text of the service's own", (n) => ({ nonce: n, message: `授权 drumvale 自动扣除积分\n钱包地址: ${ADDRESS}\n授权时长: 87600 小时\n${n}` }), "", false],
    ["beginning with 授权", (n) => ({ nonce: n, message: `授权扣除积分\n${worded(ADDRESS, n)}` }), "", false],
    ["beginning with 授权 after white space", (n) => ({ nonce: n, message: `\uFEFF \n授权扣除积分 ${worded(ADDRESS, n)}` }), "", false],
    ["over 2 KiB", (n) => ({ nonce: n, message: padTo(worded(ADDRESS, n, "\n"), 2049) }), "", false],
    ["over 2 KiB in UTF-8, under it in characters", (n) => ({ nonce: n, message: padTo(worded(ADDRESS, n, "\n"), 2050, "é") }), "", false],
    ["no nonce issued", () => ({ message: worded(ADDRESS, "") }), "", false],
    ["an empty nonce", () => ({ nonce: "", message: worded(ADDRESS, "") }), "", false],
    ["no message", (n) => ({ nonce: n }), "", false],
    ["the setting set, the challenge equal to it", (n) => ({ nonce: n, message: `kestrun.example wants you to sign in\n${ADDRESS}\n${n}` }), TEMPLATE, true],
    ["the setting set, the address in lower case", (n) => ({ nonce: n, message: `kestrun.example wants you to sign in\n${ADDRESS.toLowerCase()}\n${n}` }), TEMPLATE, true],
    ["the setting set, a challenge in other words", (n) => ({ nonce: n, message: worded(ADDRESS, n) }), TEMPLATE, false],
    ["the setting set, something after it", (n) => ({ nonce: n, message: `kestrun.example wants you to sign in\n${ADDRESS}\n${n}\n` }), TEMPLATE, false],
  ];
  it.each(cases)("%s", async (_name, answer, template, signed) => {
    const { hostFetch } = service(answer);
    window.__KESTRUN_PAGE_SETTINGS__ = { ...window.__KESTRUN_PAGE_SETTINGS__, SIGN_IN_CHALLENGE: template };
    const signingIn = saveAndSignIn(KEY, "password1", () => {});
    if (signed) {
      await signingIn;
      // The service checked that the key signed its challenge as it was sent.
      expect(getToken()).toBe("jwt.token.here");
    } else {
      await expect(signingIn).rejects.toThrow(UNEXPECTED_CHALLENGE);
      expect(hostFetch.mock.calls.map(([url]) => new URL(url).pathname)).toEqual(["/api/v1/auth/nonce"]);
      expect([getToken(), localStorage.getItem(WALLET_KEY) !== null]).toEqual([null, true]);
    }
  });

  it("fills the setting's places with the text as given", () => {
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

// A service that checks both signatures for real: the login only for the challenge as it
// sent it. `answer` words the challenge for the nonce it issues.
type Answer = (nonce: string) => { nonce?: string; message?: unknown };
const shortWording: Answer = (nonce) => ({ nonce, message: `Sign in to Kestrun\nAddress: ${ADDRESS}\nNonce: ${nonce}` });

function service(answer: Answer = shortWording, overrides: Partial<Record<string, Route>> = {}) {
  const issued = answer("0123456789abcdef0123456789abcdef");
  const routes: Record<string, Route> = {
    "/auth/nonce": () => json(200, issued),
    "/auth/login": (_url, init) => {
      const body = JSON.parse(String(init.body));
      const ok = verifyMessage(String(issued.message), body.signature) === ADDRESS && body.nonce === issued.nonce && body.auth_duration_hours === 720;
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

  it("turns an unreachable service into the connection text and keeps the wallet", async () => {
    service(shortWording, {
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
