import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { LANGUAGES, useLanguageStore, useTranslations } from "../../i18n";
import { Section } from "./parts";

// The language choice: a button with the chosen language's own name ("Auto (System)" for a
// stored code that is not in the list) opening the list of all ten. A choice, a click
// outside or Escape closes the list.
export function LanguageSelector() {
  const t = useTranslations();
  const locale = useLanguageStore((state) => state.locale);
  const setLocale = useLanguageStore((state) => state.setLocale);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const chosen = LANGUAGES.find((language) => language.code === locale) ?? LANGUAGES[0];

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);

  const choose = (code: string) => {
    setLocale(code);
    setOpen(false);
  };
  return (
    <Section
      title={t.settings.language}
      description={t.settings.languageDesc}
      aside={
        <div ref={box} className="relative">
          <button
            type="button"
            aria-haspopup="listbox"
            aria-expanded={open}
            // The name holds the visible text: "Language: English".
            aria-label={`${t.settings.language}: ${chosen.nativeName}`}
            onClick={() => setOpen((was) => !was)}
            className="flex min-w-40 items-center justify-between gap-2 rounded border border-border px-3 py-1.5 text-sm hover:bg-background-secondary"
          >
            <span>{chosen.nativeName}</span>
            <ChevronDown size={14} aria-hidden />
          </button>
          {open && (
            <ul
              role="listbox"
              aria-label={t.settings.language}
              className="absolute end-0 z-20 mt-1 max-h-80 min-w-40 overflow-auto rounded border border-border bg-background py-1 shadow-lg"
            >
              {LANGUAGES.map((language) => (
                <li
                  key={language.code}
                  role="option"
                  aria-selected={language.code === chosen.code}
                  lang={language.code === "auto" ? undefined : language.code}
                  tabIndex={0}
                  onClick={() => choose(language.code)}
                  onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && choose(language.code)}
                  className={`flex cursor-pointer items-center justify-between gap-3 px-3 py-1.5 text-sm hover:bg-background-secondary ${language.code === chosen.code ? "text-accent-green" : ""}`}
                >
                  {language.nativeName}
                  {language.code === chosen.code && <Check size={14} aria-hidden />}
                </li>
              ))}
            </ul>
          )}
        </div>
      }
    />
  );
}
