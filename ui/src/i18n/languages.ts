// The interface's languages, their tables, detection of the system language and text look-up.
import en from "./locales/en.json";
import zhCN from "./locales/zh-CN.json";
import zhTW from "./locales/zh-TW.json";
import ja from "./locales/ja.json";
import ko from "./locales/ko.json";
import es from "./locales/es.json";
import fr from "./locales/fr.json";
import pt from "./locales/pt.json";
import ar from "./locales/ar.json";

// The English table's shape. The seven smaller tables lack some keys: reading one of those
// by member access yields undefined, which a component shows as nothing.
export type Translations = typeof en;

export interface Language {
  code: string;
  name: string;
  nativeName: string;
  flag: string | null;
  rtl: boolean;
}

// In the order of the language selector.
export const LANGUAGES: readonly Language[] = [
  { code: "auto", name: "Auto", nativeName: "Auto (System)", flag: null, rtl: false },
  { code: "en", name: "English", nativeName: "English", flag: "GB", rtl: false },
  { code: "zh-CN", name: "Chinese (Simplified)", nativeName: "简体中文", flag: "CN", rtl: false },
  { code: "zh-TW", name: "Chinese (Traditional)", nativeName: "繁體中文", flag: "TW", rtl: false },
  { code: "es", name: "Spanish", nativeName: "Español", flag: "ES", rtl: false },
  { code: "ar", name: "Arabic", nativeName: "العربية", flag: "SA", rtl: true },
  { code: "fr", name: "French", nativeName: "Français", flag: "FR", rtl: false },
  { code: "pt", name: "Portuguese", nativeName: "Português", flag: "BR", rtl: false },
  { code: "ja", name: "Japanese", nativeName: "日本語", flag: "JP", rtl: false },
  { code: "ko", name: "Korean", nativeName: "한국어", flag: "KR", rtl: false },
];

// The tables, in table order.
export const TABLES: ReadonlyArray<readonly [string, Translations]> = [
  ["en", en],
  ["zh-CN", zhCN as unknown as Translations],
  ["zh-TW", zhTW as unknown as Translations],
  ["ja", ja as unknown as Translations],
  ["ko", ko as unknown as Translations],
  ["es", es as unknown as Translations],
  ["fr", fr as unknown as Translations],
  ["pt", pt as unknown as Translations],
  ["ar", ar as unknown as Translations],
];

const tableByCode = new Map<string, Translations>(TABLES);

function browserLanguage(): string {
  return (typeof navigator !== "undefined" && navigator.language) || "en";
}

// The table code for a browser language: the exact code, Chinese by region, else the first
// table whose code begins with the base language, else English.
export function detectLanguage(language: string = browserLanguage()): string {
  if (tableByCode.has(language)) return language;
  const dash = language.indexOf("-");
  const base = dash < 0 ? language : language.slice(0, dash);
  if (base === "zh") {
    const region = dash < 0 ? "" : language.slice(dash + 1).toUpperCase();
    return region === "TW" || region === "HK" || region === "MO" ? "zh-TW" : "zh-CN";
  }
  for (const [code] of TABLES) if (code.startsWith(base)) return code;
  return "en";
}

export function resolveTranslations(code: string): Translations {
  if (code === "auto") return tableByCode.get(detectLanguage())!;
  return tableByCode.get(code) ?? en;
}

// The effective language of a choice: the detected one for "auto".
export function effectiveLocale(code: string): string {
  return code === "auto" ? detectLanguage() : code;
}

export function isRightToLeft(code: string): boolean {
  return LANGUAGES.find((l) => l.code === code)?.rtl ?? false;
}

// The text at a dotted path, or the path itself when a step is missing or no text is found.
export function lookupText(table: unknown, path: string): string {
  let node: unknown = table;
  for (const step of path.split(".")) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, step)) return path;
    node = (node as Record<string, unknown>)[step];
  }
  return typeof node === "string" ? node : path;
}

// Replaces {name} placeholders with values; unknown names stay as they are.
export function fillText(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}
