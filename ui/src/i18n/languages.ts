// The interface's languages, their tables, detection of the system language and text look-up.
// Each table is a chunk of its own, fetched when its language is first needed: the boot loads
// the stored (or detected) one before the first render, a choice loads its table before
// switching to it.

// The English table's shape; every table holds every key (ui/scripts/check-locales.mjs).
export type Translations = typeof import("./locales/en.json");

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

// A table's loader: the dynamic import of its chunk.
export type TableLoader = () => Promise<{ default: unknown }>;

// The tables' loaders, in table order.
const LOADERS: ReadonlyArray<readonly [string, TableLoader]> = [
  ["en", () => import("./locales/en.json")],
  ["zh-CN", () => import("./locales/zh-CN.json")],
  ["zh-TW", () => import("./locales/zh-TW.json")],
  ["ja", () => import("./locales/ja.json")],
  ["ko", () => import("./locales/ko.json")],
  ["es", () => import("./locales/es.json")],
  ["fr", () => import("./locales/fr.json")],
  ["pt", () => import("./locales/pt.json")],
  ["ar", () => import("./locales/ar.json")],
];

// The table codes, in table order.
export const TABLE_CODES: readonly string[] = LOADERS.map(([code]) => code);

const loaderByCode = new Map(LOADERS);

export interface TableCache {
  // Fetches a table once: later and concurrent calls share the first fetch. A fetch that
  // fails is made again by the next call.
  load: (table: string) => Promise<Translations>;
  loaded: (table: string) => Translations | undefined;
}

export function tableCache(loaders: ReadonlyMap<string, TableLoader>): TableCache {
  const loaded = new Map<string, Translations>();
  const pending = new Map<string, Promise<Translations>>();
  const load = (table: string): Promise<Translations> => {
    const ready = loaded.get(table);
    if (ready) return Promise.resolve(ready);
    let inFlight = pending.get(table);
    if (!inFlight) {
      const loader = loaders.get(table);
      if (!loader) return Promise.reject(new Error(`No translation table ${table}`));
      inFlight = loader()
        .then((module) => {
          const translations = module.default as Translations;
          loaded.set(table, translations);
          return translations;
        })
        .finally(() => pending.delete(table));
      pending.set(table, inFlight);
    }
    return inFlight;
  };
  return { load, loaded: (table) => loaded.get(table) };
}

const tables = tableCache(loaderByCode);

function browserLanguage(): string {
  return (typeof navigator !== "undefined" && navigator.language) || "en";
}

// The table code for a browser language: the exact code, Chinese by region, else the first
// table whose code begins with the base language, else English.
export function detectLanguage(language: string = browserLanguage()): string {
  if (loaderByCode.has(language)) return language;
  const dash = language.indexOf("-");
  const base = dash < 0 ? language : language.slice(0, dash);
  if (base === "zh") {
    const region = dash < 0 ? "" : language.slice(dash + 1).toUpperCase();
    return region === "TW" || region === "HK" || region === "MO" ? "zh-TW" : "zh-CN";
  }
  for (const code of TABLE_CODES) if (code.startsWith(base)) return code;
  return "en";
}

// The table code a choice reads: the detected one for "auto", English for a code that is no
// table.
export function tableCodeFor(code: string): string {
  if (code === "auto") return detectLanguage();
  return loaderByCode.has(code) ? code : "en";
}

// Fetches (once) the table a choice reads. A table that fails to arrive may be asked for again.
export function loadTranslations(code: string): Promise<Translations> {
  return tables.load(tableCodeFor(code));
}

// The table a choice reads when it has arrived, else undefined.
export function loadedTranslations(code: string): Translations | undefined {
  return tables.loaded(tableCodeFor(code));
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
