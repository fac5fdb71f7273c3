import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SERVICE, hostWithFetch, json, jwt } from "../testSupport";
import { api } from "./api";
import { AUTH_EXPIRED_EVENT, INSUFFICIENT_ALLOWANCE_EVENT, ResultUnknownError, apiRequest } from "./apiClient";
import { AUTH_EXPIRES_AT_KEY, getToken, getTokenExpiry, setToken } from "./token";

const HOUR = 3_600_000;
const base = `${SERVICE}/api/v1`;
const now = Date.UTC(2026, 11, 15, 3, 0, 0);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(now);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__KESTRUN_PAGE_SETTINGS__;
});

const paths = (calls: unknown[][]) => calls.map(([url]) => String(url).replace(base, ""));

describe("token expiry and the refresh ahead of a request", () => {
  it.each([
    ["23 hours left", jwt({ exp: (now + 23 * HOUR) / 1000 }), true],
    ["25 hours left", jwt({ exp: (now + 25 * HOUR) / 1000 }), false],
    ["already expired", jwt({ exp: (now - HOUR) / 1000 }), false],
    ["no exp claim", jwt({ sub: "x" }), false],
    ["not a JWT", "opaque-token", false],
  ])("%s", async (_name, token, refreshes) => {
    setToken(token);
    const { hostFetch } = hostWithFetch((url, init) =>
      url.endsWith("/auth/refresh") ? json(200, { token: "fresh" }) : json(200, { auth: init.headers?.Authorization }),
    );
    const answer = await apiRequest("/points");
    expect(paths(hostFetch.mock.calls)).toEqual(refreshes ? ["/auth/refresh", "/points"] : ["/points"]);
    expect(answer).toEqual({ auth: `Bearer ${refreshes ? "fresh" : token}` });
  });

  it("reads exp only from a three-part token with a Base64url payload", () => {
    expect(getTokenExpiry(jwt({ exp: 1_900_000_000, n: "~~~?" }))).toBe(1_900_000_000);
    expect(getTokenExpiry(jwt({ exp: 0 }))).toBeNull();
    expect(getTokenExpiry("a.%%%.c")).toBeNull();
    expect(getTokenExpiry("a.b")).toBeNull();
  });
});

describe("a refused token", () => {
  it("refreshes once and retries the request with the new token", async () => {
    setToken("old");
    const { hostFetch } = hostWithFetch((url, init) => {
      if (url.endsWith("/auth/refresh")) return json(200, { token: "new" });
      return init.headers?.Authorization === "Bearer new" ? json(200, { ok: 1 }) : json(401, { error: "Token expired" });
    });
    await expect(apiRequest("/points")).resolves.toEqual({ ok: 1 });
    expect(paths(hostFetch.mock.calls)).toEqual(["/points", "/auth/refresh", "/points"]);
    const refresh = hostFetch.mock.calls[1][1] as RequestInit & { headers: Record<string, string> };
    expect(JSON.parse(String(refresh.body))).toEqual({ token: "old" });
    expect(refresh.headers.Authorization).toBeUndefined();
  });

  it("shares one refresh between two requests refused at the same time", async () => {
    setToken("old");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { hostFetch } = hostWithFetch(async (url, init) => {
      if (url.endsWith("/auth/refresh")) {
        await gate;
        return json(200, { token: "new" });
      }
      return init.headers?.Authorization === "Bearer new" ? json(200, { path: url }) : json(401, { error: "expired" });
    });
    const expired = vi.fn();
    window.addEventListener(AUTH_EXPIRED_EVENT, expired);
    const both = Promise.all([apiRequest("/points"), apiRequest("/referral/code")]);
    await vi.waitFor(() => expect(paths(hostFetch.mock.calls)).toContain("/auth/refresh"));
    release();
    await expect(both).resolves.toHaveLength(2);
    expect(paths(hostFetch.mock.calls).filter((p) => p === "/auth/refresh")).toHaveLength(1);
    expect(expired).not.toHaveBeenCalled();
    window.removeEventListener(AUTH_EXPIRED_EVENT, expired);
  });

  it("drops the sign-in when the refresh is refused", async () => {
    setToken("old");
    localStorage.setItem(AUTH_EXPIRES_AT_KEY, "2027-01-01T00:00:00.000Z");
    hostWithFetch((url) => (url.endsWith("/auth/refresh") ? json(401, { error: "Refresh refused" }) : json(401, {})));
    const expired = vi.fn();
    window.addEventListener(AUTH_EXPIRED_EVENT, expired);
    await expect(apiRequest("/points")).rejects.toThrow("Authentication expired. Please login again.");
    expect(getToken()).toBeNull();
    expect(localStorage.getItem(AUTH_EXPIRES_AT_KEY)).toBeNull();
    expect(expired).toHaveBeenCalledTimes(1);
    window.removeEventListener(AUTH_EXPIRED_EVENT, expired);
  });

  it("never refreshes for a sign-in path and keeps the service's text", async () => {
    const { hostFetch } = hostWithFetch(() => json(401, { error: "Invalid signature" }));
    setToken("t");
    await expect(api.getNonce("0xabc")).rejects.toThrow("Invalid signature");
    expect(paths(hostFetch.mock.calls)).toEqual(["/auth/nonce"]);
    expect(getToken()).toBe("t");
  });
});

describe("refusals", () => {
  it.each([
    ["allowance with both numbers", 402, { error: "Insufficient allowance. Required: 10000, allowance:  50 allowance: 75" }, { required: 10000, current: 75 }],
    ["allowance without numbers", 402, { error: "insufficient allowance" }, { required: 0, current: 0 }],
    ["numbers on another line", 402, { error: "Required: 5 allowance\nallowance: 3" }, { required: 0, current: 0 }],
    ["402 without allowance", 402, { error: "Insufficient points" }, null],
    ["allowance text but 400", 400, { message: "allowance too small" }, null],
  ])("%s", async (_name, status, body, detail) => {
    hostWithFetch(() => json(status, body));
    const seen = vi.fn();
    window.addEventListener(INSUFFICIENT_ALLOWANCE_EVENT, (e) => seen((e as CustomEvent).detail), { once: true });
    const { error, message } = body as { error?: string; message?: string };
    await expect(apiRequest("/points")).rejects.toThrow(error ?? message);
    if (detail) expect(seen).toHaveBeenCalledWith(detail);
    else expect(seen).not.toHaveBeenCalled();
  });

  it("answers 'Request failed' for a body that is no JSON or has no text, also on success", async () => {
    for (const [status, body] of [[500, "<html>502</html>"], [500, {}], [200, "<html>portal</html>"]] as const) {
      hostWithFetch(() => json(status, body));
      await expect(apiRequest("/points")).rejects.toThrow(/^Request failed$/);
    }
  });
});

describe("the transport", () => {
  it("sends the Origin through the host and not through the page's fetch", async () => {
    const { hostFetch } = hostWithFetch(() => json(200, {}));
    await api.getPoints();
    expect((hostFetch.mock.calls[0][1] as { headers: Record<string, string> }).headers.Origin).toBe("https://app.test");
  });

  it("after 6 s sends a GET again through the page's fetch, never a POST", async () => {
    const { hostFetch, pageFetch } = hostWithFetch(() => new Promise<Response>(() => {}));
    pageFetch.mockImplementation(async () => json(200, { via: "page" }));
    const get = apiRequest("/points");
    const post = api.claimCommission();
    await vi.advanceTimersByTimeAsync(5999);
    expect(pageFetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(get).resolves.toEqual({ via: "page" });
    expect(paths(pageFetch.mock.calls)).toEqual(["/points"]);
    const [, init] = pageFetch.mock.calls[0] as [string, RequestInit & { headers: Record<string, string> }];
    expect(init.headers.Origin).toBeUndefined();
    expect((hostFetch.mock.calls[0][1] as RequestInit).signal?.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(paths(pageFetch.mock.calls)).toEqual(["/points"]);
    let settled = false;
    void post.finally(() => (settled = true)).catch(() => {});
    await Promise.resolve();
    expect(settled).toBe(false);
  });

  it("falls back at once for a GET when the host's fetch fails", async () => {
    const { pageFetch } = hostWithFetch(() => {
      throw new Error("url not allowed");
    });
    pageFetch.mockImplementation(async () => json(200, { via: "page" }));
    await expect(api.getPoints()).resolves.toEqual({ via: "page" });
    expect(paths(pageFetch.mock.calls)).toEqual(["/points"]);
  });
});

describe("a request that changes state is never sent twice", () => {
  // Each way a POST's answer can be lost: the host's fetch fails after sending, or there is
  // no host and the page's own fetch fails.
  it.each<[string, boolean]>([
    ["the host's fetch fails", true],
    ["the page's fetch fails (no host)", false],
  ])("a lost answer when %s reports the result unknown after one request", async (_, viaHost) => {
    const { hostFetch, pageFetch } = hostWithFetch(() => {
      throw new TypeError("connection reset");
    });
    if (!viaHost) delete (window.__KESTRUN_HOST__ as unknown as { http?: unknown }).http;
    for (const request of [api.claimCommission, () => api.sendDeviceHeartbeat("d1")]) {
      await expect(request()).rejects.toSatisfy(
        (error: unknown) => error instanceof ResultUnknownError && error.message === "The result is unknown; check your balance before trying again",
      );
    }
    await vi.advanceTimersByTimeAsync(60_000);
    const sent = [...hostFetch.mock.calls, ...pageFetch.mock.calls];
    expect(paths(sent)).toEqual(["/referral/claim", "/devices/d1/heartbeat"]);
  });

  it("a read whose answer is lost fails with its own error", async () => {
    hostWithFetch(() => {
      throw new TypeError("connection reset");
    });
    await expect(api.getPoints()).rejects.toThrow("Failed to fetch");
  });
});

describe("the API object", () => {
  it("names the calls the employees and device code use, on their paths", async () => {
    const { hostFetch } = hostWithFetch(() => json(200, {}));
    await api.listDeviceEmployees("d1");
    await api.getEmployeeTemplates();
    await api.sendDeviceHeartbeat("d1");
    await api.updateDevice("d1", { name: "n" });
    await api.sendDeviceMessage("d2", "hi");
    const calls = hostFetch.mock.calls.map(([url, init]) => [String(url).replace(base, ""), (init as RequestInit).method ?? "GET", (init as RequestInit).body]);
    expect(calls).toEqual([
      ["/devices/d1/employees", "GET", undefined],
      ["/employees/templates", "GET", undefined],
      ["/devices/d1/heartbeat", "POST", '{"status":"online"}'],
      ["/devices/d1", "PUT", '{"name":"n"}'],
      ["/devices/d2/messages", "POST", '{"content":"hi","message_type":"text"}'],
    ]);
    expect((hostFetch.mock.calls[4][1] as { headers: Record<string, string> }).headers["X-Device-ID"]).toBeUndefined();
    expect(typeof api.isAuthenticated).toBe("function");
  });
});
