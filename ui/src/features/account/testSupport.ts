// Test helpers of the account area: a host whose fetch answers from a handler, JWTs with a
// chosen `exp`, the page settings pointed at a test service, and an answer held back.
import { vi } from "vitest";
import { installMockHost, type Handler, type MockHost } from "../../test/mockHost";

export type Route = (url: string, init: RequestInit & { headers?: Record<string, string> }) => Response | Promise<Response>;

export const json = (status: number, body: unknown) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

export function jwt(payload: Record<string, unknown>): string {
  const part = btoa(JSON.stringify(payload)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `eyJhbGciOiJIUzI1NiJ9.${part}.c2ln`;
}

export const SERVICE = "http://svc.test";

// A host whose fetch is `route`; the page's own fetch is `pageFetch` (refusing by default).
export function hostWithFetch(route: Route, commands: Record<string, Handler> = {}) {
  window.__KESTRUN_PAGE_SETTINGS__ = { SERVICE_BASE_URL: `${SERVICE}/`, APP_ORIGIN: "https://app.test", POINTS_STORE_API_URL: SERVICE };
  const host: MockHost = installMockHost(commands);
  const hostFetch = vi.fn(async (url: string, init: RequestInit) => route(url, init as never));
  (window.__KESTRUN_HOST__ as unknown as { http: unknown }).http = { fetch: hostFetch };
  const pageFetch = vi.fn(async (_url: string, _init?: RequestInit): Promise<Response> => {
    throw new TypeError("Failed to fetch");
  });
  vi.stubGlobal("fetch", pageFetch);
  return { host, hostFetch, pageFetch };
}

// An answer the test gives when it chooses: `promise` settles on `answer` or `fail`.
export function heldAnswer<T>() {
  let answer: (value: T) => void = () => {};
  let fail: (reason: unknown) => void = () => {};
  const promise = new Promise<T>((resolve, reject) => {
    answer = resolve;
    fail = reject;
  });
  return { promise, answer, fail };
}
