import { describe, expect, it } from "vitest";
import ar from "../../../i18n/locales/ar.json";
import en from "../../../i18n/locales/en.json";
import type { Translations } from "../../../i18n";
import { AUTH_EXPIRED_TEXT } from "./apiClient";
import { serviceFailureText } from "./failureText";
import { RESULT_UNKNOWN_TEXT, ResultUnknownError } from "./resultUnknown";

describe("a service failure as the user reads it", () => {
  // What each failure becomes, by the table's own key (so the case holds in every language).
  const cases: Array<[string, unknown, (t: Translations) => string]> = [
    ["WebKit and Chromium's fetch failure", new TypeError("Failed to fetch"), (t) => t.errors.serviceUnreachableTryAgain],
    ["Firefox's", new TypeError("NetworkError when attempting to fetch resource."), (t) => t.errors.serviceUnreachableTryAgain],
    ["Safari's", new TypeError("Load failed"), (t) => t.errors.serviceUnreachableTryAgain],
    ["the host fetch's", "Couldn't connect to server", (t) => t.errors.serviceUnreachableTryAgain],
    ["the sign-in's unreachable text", "无法连接服务器 (api.kestrun.test)，请检查网络连接或防火墙设置", (t) => t.errors.serviceUnreachableTryAgain],
    ["the sign-in's timeout text", "连接服务器超时，请检查网络连接或防火墙设置", (t) => t.errors.serviceTimeout],
    ["a lost answer", new ResultUnknownError("Failed to fetch"), (t) => t.common.resultUnknown],
    ["a lost answer as text", RESULT_UNKNOWN_TEXT, (t) => t.common.resultUnknown],
    ["an expired sign-in", new Error(AUTH_EXPIRED_TEXT), (t) => t.errors.authExpired],
    ["a reply without a reason", new Error("Request failed"), (t) => t.errors.generic],
    ["nothing at all", null, (t) => t.errors.generic],
    ["the service's own reason", new Error("Insufficient points"), () => "Insufficient points"],
  ];
  it.each(cases)("%s", (_, failure, expected) => {
    for (const table of [en, ar] as Translations[]) expect(serviceFailureText(table, failure)).toBe(expected(table));
  });

  // Only a read that runs again by itself says so; an action's failure asks the user to retry.
  it.each([
    [true, (t: Translations) => t.errors.serviceUnreachable],
    [false, (t: Translations) => t.errors.serviceUnreachableTryAgain],
  ])("an unreachable service, retrying %s", (retrying, expected) => {
    for (const table of [en, ar] as Translations[]) {
      expect(serviceFailureText(table, new TypeError("Failed to fetch"), { retrying })).toBe(expected(table));
    }
    expect(en.errors.serviceUnreachableTryAgain).not.toMatch(/on its own/);
  });
});
