import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import en from "./locales/en.json";
import zhTW from "./locales/zh-TW.json";
import { LANGUAGES, detectLanguage, loadedTranslations, lookupText, fillText, tableCache, type TableLoader } from "./languages";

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
    expect(loadedTranslations("xx")).toBe(en);
    setBrowserLanguage("zh-HK");
    expect(loadedTranslations("auto")?.common.windowTitle).toBe(zhTW.common.windowTitle);
  });

  it("looks a text up by path and answers the path when it is missing, without falling back", () => {
    expect(lookupText(en, "settings.autostart")).toBe(en.settings.autostart);
    expect(lookupText(en, "troubleshooting.tips.loginNetwork")).toBe("troubleshooting.tips.loginNetwork");
    expect(lookupText(en, "settings")).toBe("settings");
    expect(lookupText(en, "nope.key")).toBe("nope.key");
    expect(lookupText({ nav: { channels: "Channels" } }, "nav.config")).toBe("nav.config");
    expect(lookupText(zhTW, "nav.config")).toBe(zhTW.nav.config);
    expect(loadedTranslations("zh-TW")?.nav.channels).toBe(zhTW.nav.channels);
  });

  it("fills placeholders", () => {
    expect(fillText("{count} of {max}, {other}", { count: 2, max: 5 })).toBe("2 of 5, {other}");
  });
});

describe("tableCache", () => {
  // A loader per table that counts its calls; "bad" fails until `heal` is called.
  function loaders() {
    const calls: string[] = [];
    let broken = true;
    const make = (code: string): TableLoader => async () => {
      calls.push(code);
      if (code === "bad" && broken) throw new Error("chunk gone");
      return { default: { code } };
    };
    const map = new Map(["ja", "bad"].map((code) => [code, make(code)] as const));
    return { map, calls, heal: () => void (broken = false) };
  }

  it("fetches a table once, however often and however concurrently it is asked for", async () => {
    const l = loaders();
    const cache = tableCache(l.map);
    expect(cache.loaded("ja")).toBeUndefined();
    const [a, b] = await Promise.all([cache.load("ja"), cache.load("ja")]);
    const c = await cache.load("ja");
    expect(a).toBe(b);
    expect(c).toBe(a);
    expect(cache.loaded("ja")).toBe(a);
    expect(l.calls).toEqual(["ja"]);
  });

  it("fetches a table that failed again at the next call, and refuses a table it has no loader for", async () => {
    const l = loaders();
    const cache = tableCache(l.map);
    await expect(cache.load("bad")).rejects.toThrow("chunk gone");
    expect(cache.loaded("bad")).toBeUndefined();
    l.heal();
    await expect(cache.load("bad")).resolves.toEqual({ code: "bad" });
    expect(l.calls).toEqual(["bad", "bad"]);
    await expect(cache.load("xx")).rejects.toThrow("No translation table xx");
  });
});

describe("useLanguageStore", () => {
  beforeEach(() => {
    vi.resetModules();
    document.documentElement.removeAttribute("dir");
    document.documentElement.removeAttribute("lang");
  });
  afterEach(() => vi.restoreAllMocks());

  // A fresh store as the boot makes it: nothing fetched yet, then the table of the language
  // in use.
  const boot = async () => {
    const { useLanguageStore, whenLanguageReady } = await import("./languageStore");
    const languages = await import("./languages");
    await whenLanguageReady();
    return { store: useLanguageStore, languages };
  };
  const stored = (locale: string) => JSON.stringify({ state: { locale }, version: 0 });

  it("persists only the choice, in the exact stored form", async () => {
    const { store } = await boot();
    store.getState().setLocale("ar");
    await vi.waitFor(() => expect(store.getState().locale).toBe("ar"));
    expect(localStorage.getItem("drumvale-language")).toBe(stored("ar"));
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(store.getState().isRTL).toBe(true);
    store.getState().setLocale("fr");
    await vi.waitFor(() => expect(store.getState().locale).toBe("fr"));
    expect(localStorage.getItem("drumvale-language")).toBe(stored("fr"));
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });

  it("applies the stored choice at creation, fetching only its table", async () => {
    localStorage.setItem("drumvale-language", stored("zh-CN"));
    const { store, languages } = await boot();
    const s = store.getState();
    expect(s.locale).toBe("zh-CN");
    expect(s._hasHydrated).toBe(true);
    expect(s.translations.common.windowTitle).toBe(loadedTranslations("zh-CN")?.common.windowTitle);
    expect(document.documentElement.getAttribute("lang")).toBe("zh-CN");
    expect(languages.TABLE_CODES.filter((code) => languages.loadedTranslations(code))).toEqual(["zh-CN"]);
  });

  it("switches text and direction together once a chosen table arrives; a later choice wins", async () => {
    const { store, languages } = await boot();
    await languages.loadTranslations("fr");
    store.getState().setLocale("ar");
    expect(store.getState().locale).toBe("auto");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
    store.getState().setLocale("fr");
    await languages.loadTranslations("ar");
    await Promise.resolve();
    expect(store.getState()).toMatchObject({ locale: "fr", isRTL: false });
    expect(store.getState().translations.common.windowTitle).toBe(loadedTranslations("fr")?.common.windowTitle);
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });

  it("detects the language for auto: zh-HK uses Traditional Chinese", async () => {
    setBrowserLanguage("zh-HK");
    const { store } = await boot();
    expect(store.getState().locale).toBe("auto");
    expect(store.getState().getCurrentLocale()).toBe("zh-TW");
    expect(store.getState().translations.common.windowTitle).toBe(zhTW.common.windowTitle);
    expect(document.documentElement.getAttribute("lang")).toBe("zh-TW");
    expect(localStorage.getItem("drumvale-language")).toBeNull();
  });

  it("shows English, left to right, for a stored code that is no table", async () => {
    localStorage.setItem("drumvale-language", stored("xx"));
    const { store } = await boot();
    expect(store.getState().translations).toEqual(en);
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });

  // A stored value that is no JSON: the detected language with its direction, as if nothing
  // were stored; the stored text is left as it was.
  const unreadable: Array<[string, string, "rtl" | "ltr"]> = [
    ["ar-EG", "ar", "rtl"],
    ["ja-JP", "ja", "ltr"],
  ];
  it.each(unreadable)("falls back to the detected language for a stored value that is no JSON (%s)", async (browser, code, dir) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    setBrowserLanguage(browser);
    localStorage.setItem("drumvale-language", "{not json");
    const { store } = await boot();
    expect(document.documentElement.getAttribute("dir")).toBe(dir);
    expect(document.documentElement.getAttribute("lang")).toBe(code);
    expect(store.getState()).toMatchObject({ locale: "auto", isRTL: dir === "rtl", _hasHydrated: true });
    expect(store.getState().translations.common.windowTitle).toBe(loadedTranslations(code)?.common.windowTitle);
    expect(localStorage.getItem("drumvale-language")).toBe("{not json");
  });

  // Stored JSON that holds no text locale counts as "auto" too, and is not rewritten.
  const noTextLocale: Array<[string, string, string, "rtl" | "ltr"]> = [
    ['{"state":{"locale":5},"version":0}', "ar-EG", "ar", "rtl"],
    ['{"state":{},"version":0}', "ar-EG", "ar", "rtl"],
    ['{"state":null,"version":0}', "ja-JP", "ja", "ltr"],
    ['"ko"', "ar-EG", "ar", "rtl"],
    ["[1,2]", "ko-KR", "ko", "ltr"],
  ];
  it.each(noTextLocale)("takes %s as auto: the detected language with its direction", async (value, browser, code, dir) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    setBrowserLanguage(browser);
    localStorage.setItem("drumvale-language", value);
    const { store } = await boot();
    expect(store.getState()).toMatchObject({ locale: "auto", isRTL: dir === "rtl", _hasHydrated: true });
    expect(document.documentElement.getAttribute("dir")).toBe(dir);
    expect(document.documentElement.getAttribute("lang")).toBe(code);
    expect(store.getState().getCurrentLocale()).toBe(code);
    expect(localStorage.getItem("drumvale-language")).toBe(value);
  });

  // The stored language's table fails to arrive: the boot shows English, left to right, and
  // logs why; the stored choice is kept for the next start.
  it("falls back to English with the reason logged when the stored table fails to arrive", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.doMock("./locales/ar.json", () => {
      throw new Error("chunk gone");
    });
    try {
      localStorage.setItem("drumvale-language", stored("ar"));
      const { store } = await boot();
      expect(store.getState().translations).toEqual(en);
      expect(store.getState()).toMatchObject({ locale: "ar", isRTL: false });
      expect(document.documentElement.getAttribute("dir")).toBe("ltr");
      expect(document.documentElement.getAttribute("lang")).toBe("en");
      expect(localStorage.getItem("drumvale-language")).toBe(stored("ar"));
      const { getLogEntries } = await import("../lib/logger/logger");
      expect(getLogEntries()).toContainEqual(
        expect.objectContaining({
          level: "warn",
          category: "Language",
          message: "The ar table could not be fetched; showing English",
          data: { reason: expect.stringMatching(/./) },
        }),
      );
      expect(warn).toHaveBeenCalled();
    } finally {
      vi.doUnmock("./locales/ar.json");
    }
  });
});
