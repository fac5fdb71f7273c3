import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import en from "./locales/en.json";
import zhTW from "./locales/zh-TW.json";
import { LANGUAGES, detectLanguage, lookupText, resolveTranslations, fillText } from "./languages";

function setBrowserLanguage(language: string) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(language);
}

describe("detectLanguage", () => {
  const cases: Array<[string, string]> = [
    ["en", "en"],
    ["zh-CN", "zh-CN"],
    ["zh-TW", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["zh-hk", "zh-TW"],
    ["zh-MO", "zh-TW"],
    ["zh-SG", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh-Hant-TW", "zh-CN"],
    ["fr-CA", "fr"],
    ["pt-PT", "pt"],
    ["ar-EG", "ar"],
    ["ja-JP", "ja"],
    ["ko", "ko"],
    ["en-US", "en"],
    ["de-DE", "en"],
    ["", "en"],
  ];
  it.each(cases)("%s → %s", (language, expected) => {
    expect(detectLanguage(language)).toBe(expected);
  });

  it("reads the web view's language", () => {
    setBrowserLanguage("es-MX");
    expect(detectLanguage()).toBe("es");
  });
});

describe("tables", () => {
  it("lists ten languages, only Arabic right to left", () => {
    expect(LANGUAGES.map((l) => l.code)).toEqual(["auto", "en", "zh-CN", "zh-TW", "es", "ar", "fr", "pt", "ja", "ko"]);
    expect(LANGUAGES.filter((l) => l.rtl).map((l) => l.code)).toEqual(["ar"]);
  });

  it("gives English for an unknown code and the detected table for auto", () => {
    expect(resolveTranslations("xx")).toBe(en);
    setBrowserLanguage("zh-HK");
    expect(resolveTranslations("auto").common.windowTitle).toBe(zhTW.common.windowTitle);
  });

  it("looks a text up by path and answers the path when it is missing, without falling back", () => {
    expect(lookupText(en, "settings.autostart")).toBe(en.settings.autostart);
    expect(lookupText(en, "troubleshooting.tips.loginNetwork")).toBe("troubleshooting.tips.loginNetwork");
    expect(lookupText(en, "settings")).toBe("settings");
    expect(lookupText(en, "nope.key")).toBe("nope.key");
    expect(lookupText(zhTW, "nav.config")).toBe("nav.config");
    expect((resolveTranslations("zh-TW").nav as Record<string, string>).config).toBeUndefined();
    expect(resolveTranslations("zh-TW").nav.channels).toBe(zhTW.nav.channels);
  });

  it("fills placeholders", () => {
    expect(fillText("{count} of {max}, {other}", { count: 2, max: 5 })).toBe("2 of 5, {other}");
  });
});

describe("useLanguageStore", () => {
  beforeEach(() => {
    vi.resetModules();
    document.documentElement.removeAttribute("dir");
    document.documentElement.removeAttribute("lang");
  });
  afterEach(() => vi.restoreAllMocks());

  const load = async () => (await import("./languageStore")).useLanguageStore;

  it("persists only the choice, in the exact stored form", async () => {
    const store = await load();
    store.getState().setLocale("ar");
    expect(localStorage.getItem("drumvale-language")).toBe('{"state":{"locale":"ar"},"version":0}');
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(store.getState().isRTL).toBe(true);
    store.getState().setLocale("fr");
    expect(localStorage.getItem("drumvale-language")).toBe('{"state":{"locale":"fr"},"version":0}');
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });

  it("applies the stored choice at creation", async () => {
    localStorage.setItem("drumvale-language", '{"state":{"locale":"zh-CN"},"version":0}');
    const store = await load();
    const s = store.getState();
    expect(s.locale).toBe("zh-CN");
    expect(s._hasHydrated).toBe(true);
    expect(s.translations.common.windowTitle).toBe(resolveTranslations("zh-CN").common.windowTitle);
    expect(document.documentElement.getAttribute("lang")).toBe("zh-CN");
  });

  it("detects the language for auto: zh-HK uses Traditional Chinese", async () => {
    setBrowserLanguage("zh-HK");
    const store = await load();
    expect(store.getState().locale).toBe("auto");
    expect(store.getState().getCurrentLocale()).toBe("zh-TW");
    expect(document.documentElement.getAttribute("lang")).toBe("zh-TW");
    expect(localStorage.getItem("drumvale-language")).toBeNull();
  });

  it("shows English, left to right, for a stored code that is no table", async () => {
    localStorage.setItem("drumvale-language", '{"state":{"locale":"xx"},"version":0}');
    const store = await load();
    expect(store.getState().translations).toEqual(en);
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });
});
