import { afterEach, describe, expect, it } from "vitest";
import { SITE_LINK_DEFAULTS, siteLinkSettings, webChatUrl } from "./siteLinks";

afterEach(() => {
  delete window.__KESTRUN_PAGE_SETTINGS__;
});

describe("site link settings", () => {
  it("defaults to the native values and ships no fallback token", () => {
    expect(siteLinkSettings()).toEqual(SITE_LINK_DEFAULTS);
    expect(siteLinkSettings().GATEWAY_FALLBACK_TOKEN).toBe("");
    expect(webChatUrl()).toBe("https://kestrun.ai/web");
  });

  it("takes text values the host hands over and ignores others", () => {
    window.__KESTRUN_PAGE_SETTINGS__ = { HELP_SITE_URL: "https://help.example", WEB_DOMAIN: 7 } as never;
    expect(siteLinkSettings()).toMatchObject({ HELP_SITE_URL: "https://help.example", WEB_DOMAIN: "kestrun.ai" });
  });

  it.each([
    ["chat.example", "", "https://chat.example/web"],
    ["http://127.0.0.1:8080/", "", "http://127.0.0.1:8080/web"],
    ["chat.example", "http://127.0.0.1:9000/web", "http://127.0.0.1:9000/web"],
  ])("web chat on %s (handed over: %s)", (domain, handed, url) => {
    expect(webChatUrl({ ...SITE_LINK_DEFAULTS, WEB_DOMAIN: domain, WEB_CHAT_URL: handed })).toBe(url);
  });
});
