// The language store: the user's choice (persisted under "drumvale-language" as
// {"state":{"locale":code},"version":0}), the table in use and the writing direction.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { effectiveLocale, isRightToLeft, resolveTranslations, type Translations } from "./languages";

export const LANGUAGE_STORAGE_KEY = "drumvale-language";

export interface LanguageState {
  locale: string;
  translations: Translations;
  isRTL: boolean;
  _hasHydrated: boolean;
  setLocale: (code: string) => void;
  getCurrentLocale: () => string;
  setHasHydrated: (value: boolean) => void;
}

// Steps shared by a choice and the start: the table, the direction and the root's attributes.
function applyLocale(code: string): { translations: Translations; isRTL: boolean } {
  const translations = resolveTranslations(code);
  const effective = effectiveLocale(code);
  const isRTL = isRightToLeft(effective);
  if (typeof document !== "undefined") {
    document.documentElement.setAttribute("dir", isRTL ? "rtl" : "ltr");
    document.documentElement.setAttribute("lang", effective);
  }
  return { translations, isRTL };
}

export const useLanguageStore = create<LanguageState>()(
  persist(
    (set, get) => ({
      locale: "auto",
      translations: resolveTranslations("auto"),
      isRTL: false,
      _hasHydrated: false,
      setLocale: (code) => set({ locale: code, ...applyLocale(code) }),
      getCurrentLocale: () => effectiveLocale(get().locale),
      setHasHydrated: (value) => set({ _hasHydrated: value }),
    }),
    {
      name: LANGUAGE_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (state) => ({ locale: state.locale }),
      // Runs once at creation, stored choice or not; applies without writing it back.
      merge: (persisted, current) => {
        const stored = (persisted as { locale?: unknown } | undefined)?.locale;
        const locale = typeof stored === "string" ? stored : "auto";
        return { ...current, locale, ...applyLocale(locale), _hasHydrated: true };
      },
    },
  ),
);

export function useTranslations(): Translations {
  return useLanguageStore((state) => state.translations);
}
