// Requests to the Kestrun service: the token on every call, its refresh before it runs out
// and once after a refusal, and the events that tell the interface about expiry and allowance.
import { errorText } from "../../../lib/errors/errorText";
import { apiLog as log } from "../logs";
import { apiBase } from "./pageSettings";
import { clearToken, getToken, getTokenExpiry, setToken } from "./token";
import { lostAnswer } from "./resultUnknown";
import { customFetch, type FetchOptions } from "./transport";

export { RESULT_UNKNOWN_TEXT, ResultUnknownError } from "./resultUnknown";

export const AUTH_EXPIRED_EVENT = "kestrun:auth_expired";
export const INSUFFICIENT_ALLOWANCE_EVENT = "kestrun:insufficient_allowance";
export const AUTH_EXPIRED_TEXT = "Authentication expired. Please login again.";

const REFRESH_AHEAD_MS = 86_400_000;

export function emitInsufficientAllowance(required: number, current: number): void {
  window.dispatchEvent(new CustomEvent(INSUFFICIENT_ALLOWANCE_EVENT, { detail: { required, current } }));
}

// "Required: 10000 ... allowance: 50" → {required, current}; zeros when the text lacks that shape.
export function parseAllowanceShortfall(text: string): { required: number; current: number } {
  const match = /required:\s*(\d+(?:\.\d+)?)([^\n]*)/i.exec(text);
  if (!match) return { required: 0, current: 0 };
  const after = [...match[2].matchAll(/allowance:\s*(\d+(?:\.\d+)?)/gi)];
  if (after.length === 0) return { required: 0, current: 0 };
  return { required: Number(match[1]), current: Number(after[after.length - 1][1]) };
}

let running: Promise<boolean> | null = null;

async function refreshOnce(): Promise<boolean> {
  const token = getToken();
  if (!token) {
    log.warn("No token available for refresh");
    return false;
  }
  try {
    log.info("Attempting token refresh...");
    const response = await customFetch(`${apiBase()}/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token }),
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      log.error("Token refresh failed", { status: response.status, error: answer?.error ?? "unknown" });
      return false;
    }
    if (typeof answer?.token !== "string" || !answer.token) return false;
    setToken(answer.token);
    log.info("Token refresh successful");
    return true;
  } catch (error) {
    log.error("Token refresh error", { message: errorText(error) });
    return false;
  }
}

// One refresh at a time: a caller arriving while one runs waits for it and gets its result.
export function refreshAuthToken(): Promise<boolean> {
  if (running) {
    log.debug("Token refresh already in progress, waiting for it");
    return running;
  }
  running = refreshOnce().finally(() => {
    running = null;
  });
  return running;
}

async function failureText(response: Response): Promise<{ text: string; body: unknown }> {
  try {
    const body = await response.json();
    const text = (typeof body?.error === "string" && body.error) || (typeof body?.message === "string" && body.message);
    return { text: text || "Request failed", body };
  } catch {
    return { text: "Request failed", body: null };
  }
}

// Sends `path` (below apiBase) with the service token and answers the parsed JSON reply.
export async function apiRequest<T = any>(path: string, options: FetchOptions = {}, retry = false): Promise<T> {
  const authPath = path.includes("/auth/");
  if (!retry && !authPath) {
    const exp = getToken() && getTokenExpiry(getToken()!);
    const left = exp ? exp * 1000 - Date.now() : 0;
    if (left > 0 && left < REFRESH_AHEAD_MS) {
      log.info("Token expiring soon, proactively refreshing...");
      await refreshAuthToken();
    }
  }
  const token = getToken();
  const method = options.method ?? "GET";
  const headers: Record<string, string> = { "Content-Type": "application/json", ...options.headers };
  if (token) headers.Authorization = `Bearer ${token}`;
  log.debug(`${method} ${path}`, { hasToken: !!token });
  const started = Date.now();
  let response: Response;
  try {
    response = await customFetch(`${apiBase()}${path}`, { ...options, headers }, { repeatable: authPath });
  } catch (error) {
    log.error(`${method} ${path} network error (${Date.now() - started}ms): ${errorText(error)}`);
    // The sign-in's requests are asked again by the user; they say why they failed.
    throw authPath ? error : lostAnswer(method, error);
  }
  const ms = Date.now() - started;
  log.debug(`${method} ${path} → ${response.status} (${ms}ms)`);

  if (response.status === 401 && !retry && !authPath) {
    log.warn(`${method} ${path} returned 401 (${ms}ms), attempting re-authentication`);
    // A refused request was not acted on, so sending it again with a new token repeats
    // nothing. A refresh that ended while this request was out already replaced the token:
    // use it.
    const renewed = (getToken() !== null && getToken() !== token) || (await refreshAuthToken());
    if (renewed) {
      log.info(`Retrying ${method} ${path} after re-authentication`);
      return apiRequest<T>(path, options, true);
    }
    clearToken();
    window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT));
    log.error(`${method} ${path} auth expired (${ms}ms) - need re-login`);
    throw new Error(AUTH_EXPIRED_TEXT);
  }
  if (!response.ok) {
    const { text, body } = await failureText(response);
    log.error(`${method} ${path} failed: ${text}`, { status: response.status, ms, body });
    if (response.status === 402 && text.includes("allowance")) {
      const { required, current } = parseAllowanceShortfall(text);
      emitInsufficientAllowance(required, current);
    }
    throw new Error(text);
  }
  let answer: T;
  try {
    answer = (await response.json()) as T;
  } catch {
    log.error(`${method} ${path} answered no JSON`, { status: response.status, ms });
    throw new Error("Request failed");
  }
  log.info(`${method} ${path} OK (${ms}ms)`);
  return answer;
}
