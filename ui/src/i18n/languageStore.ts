// The language store: the user's choice (persisted under "drumvale-language" as
// {"state":{"locale":code},"version":0}), the table in use and the writing direction.
// Tables arrive on demand (languages.ts): the boot awaits `whenLanguageReady` before the
// first render, and a choice switches text and direction together once its table is there.
import { create } from "zustand";
import { createLogger } from "../lib/logger/logger";
import { createJSONStorage, persist, type PersistStorage } from "zustand/middleware";
import {
  effectiveLocale,
  isRightToLeft,
  loadTranslations,
  loadedTranslations,
  type Translations,
} from "./languages";
import { errorText } from "../lib/errors/errorText";

export const LANGUAGE_STORAGE_KEY = "drumvale-language";

const log = createLogger("Language");

export interface LanguageState {
  locale: string;
  translations: Translations;
  isRTL: boolean;
  _hasHydrated: boolean;
  // Switches at once when the language's table is here, else once it has arrived; a table
  // that cannot be fetched leaves the language in use (and is asked for again next time).
  setLocale: (code: string) => void;
  getCurrentLocale: () => string;
  setHasHydrated: (value: boolean) => void;
}

// Stands in until the first table has arrived: every namespace is empty. Nothing renders it,
// as the boot waits for the table.
const NO_TABLE = new Proxy({}, { get: (_target, key) => (typeof key === "string" ? {} : undefined) }) as Translations;

// The root's writing direction and language for a choice; answers whether it is right to left.
function applyDirection(code: string): boolean {
  const effective = effectiveLocale(code);
  const isRTL = isRightToLeft(effective);
  if (typeof document !== "undefined") {
    document.documentElement.setAttribute("dir", isRTL ? "rtl" : "ltr");
    document.documentElement.setAttribute("lang", effective);
  }
  return isRTL;
}

// Counts choices, so that a slow table never overrides a later choice.
let choices = 0;

// The stored choice. Only a choice is written (the start and a table's arrival write nothing),
// and a stored value that is no JSON reads as nothing stored: the detected language, with its
// direction, and the value left as it is until the next choice.
type Stored = { locale: string };
const json = createJSONStorage<Stored>(() => localStorage);
let writingChoice = false;
const choiceStorage: PersistStorage<Stored> = {
  getItem: (name) => {
    try {
      return json?.getItem(name) ?? null;
    } catch {
      return null;
    }
  },
  setItem: (name, value) => (writingChoice ? json?.setItem(name, value) : undefined),
  removeItem: (name) => json?.removeItem(name),
};

export const useLanguageStore = create<LanguageState>()(
  persist(
    (set, get) => ({
      locale: "auto",
      translations: loadedTranslations("auto") ?? NO_TABLE,
      // The detected language's direction until the stored choice is read (and when storage
      // cannot be opened at all).
      isRTL: applyDirection("auto"),
      _hasHydrated: false,
      setLocale: (code) => {
        const choice = ++choices;
        const apply = (translations: Translations) => {
          if (choice !== choices) return;
          writingChoice = true;
          try {
            set({ locale: code, translations, isRTL: applyDirection(code) });
          } finally {
            writingChoice = false;
          }
        };
        const ready = loadedTranslations(code);
        if (ready) return apply(ready);
        loadTranslations(code).then(apply, (error: unknown) =>
          log.warn(`The ${code} table could not be fetched; the language stays as it is`, { reason: errorText(error) }),
        );
      },
      getCurrentLocale: () => effectiveLocale(get().locale),
      setHasHydrated: (value) => set({ _hasHydrated: value }),
    }),
    {
      name: LANGUAGE_STORAGE_KEY,
      version: 0,
      storage: choiceStorage,
      partialize: (state) => ({ locale: state.locale }),
      // Runs once at creation, stored choice or not; applies without writing it back.
      merge: (persisted, current) => {
        const stored = (persisted as { locale?: unknown } | undefined)?.locale;
        const locale = typeof stored === "string" ? stored : "auto";
        return {
          ...current,
          locale,
          translations: loadedTranslations(locale) ?? current.translations,
          isRTL: applyDirection(locale),
          _hasHydrated: true,
        };
      },
    },
  ),
);

// Fetches the table of the language in use and puts it in place; resolves when it is (or,
// should it fail to arrive, when English is; failing that too, with the texts empty). Each
// failure is logged with its reason.
export async function whenLanguageReady(): Promise<void> {
  const { locale } = useLanguageStore.getState();
  let table: Translations | undefined;
  let fellBack = false;
  try {
    table = await loadTranslations(locale);
  } catch (error) {
    log.warn(`The ${effectiveLocale(locale)} table could not be fetched; showing English`, { reason: errorText(error) });
    fellBack = true;
    table = await loadTranslations("en").catch((english: unknown) => {
      log.error("The English table could not be fetched either", { reason: errorText(english) });
      return undefined;
    });
  }
  const state = useLanguageStore.getState();
  if (!table || state.locale !== locale || state.translations === table) return;
  // English texts read left to right, whatever the choice (which stays stored as it is).
  useLanguageStore.setState(fellBack ? { translations: table, isRTL: applyDirection("en") } : { translations: table });
}

export function useTranslations(): Translations {
  return useLanguageStore((state) => state.translations);
}
