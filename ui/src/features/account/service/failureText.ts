// The reason a request to the service failed, as the user reads it. The exchange's own words
// ("Failed to fetch", "NetworkError when attempting to fetch resource.") say nothing to a
// user and are English in every language: they become "cannot reach the service" in the
// user's language (the raw reason is in the debug log, written where the request failed).
// The client's own English texts become their translations; the service's own reasons stay
// as the service worded them. Only a read that runs again by itself while it fails passes
// `retrying`: its text says the panel tries again; an action's asks the user to.
import type { Translations } from "../../../i18n";
import { AUTH_EXPIRED_TEXT } from "./apiClient";
import { RESULT_UNKNOWN_TEXT } from "./resultUnknown";

// Marks of a failed exchange, in the words of WebKit, Chromium, Firefox and the host's fetch.
export const TRANSPORT_FAILURE_MARKS = [
  "failed to fetch",
  "networkerror",
  "network error",
  "network request failed",
  "load failed",
  "err_connection",
  "econnrefused",
  "could not connect",
  "couldn't connect",
  "connection refused",
  "could not resolve",
  "couldn't resolve",
  "dns",
];

export function isTransportFailure(text: string): boolean {
  const lower = text.toLowerCase();
  return TRANSPORT_FAILURE_MARKS.some((mark) => lower.includes(mark));
}

const SIGN_IN_UNREACHABLE = "无法连接服务器";
const SIGN_IN_TIMEOUT = "连接服务器超时";

const textOf = (failure: unknown): string =>
  failure instanceof Error ? failure.message : typeof failure === "string" ? failure : String(failure ?? "");

export interface FailureTextOptions {
  // The failed request is sent again by itself (a read retried while it fails).
  retrying?: boolean;
}

export function serviceFailureText(t: Translations, failure: unknown, { retrying = false }: FailureTextOptions = {}): string {
  const unreachable = retrying ? t.errors.serviceUnreachable : t.errors.serviceUnreachableTryAgain;
  const text = textOf(failure).trim();
  if (!text || text === "Request failed") return t.errors.generic;
  if (text === RESULT_UNKNOWN_TEXT) return t.common.resultUnknown;
  if (text === AUTH_EXPIRED_TEXT) return t.errors.authExpired;
  // The sign-in's own texts for the same two failures (the product's Chinese texts).
  if (text.startsWith(SIGN_IN_UNREACHABLE)) return unreachable;
  if (text.startsWith(SIGN_IN_TIMEOUT)) return t.errors.serviceTimeout;
  if (isTransportFailure(text)) return unreachable;
  return text;
}
