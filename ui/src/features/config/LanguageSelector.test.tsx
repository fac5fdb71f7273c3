import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { LANGUAGES, useLanguageStore } from "../../i18n";
import ja from "../../i18n/locales/ja.json";
import { LanguageSelector } from "./LanguageSelector";

const button = () => screen.getByRole("button", { name: new RegExp(`^${useLanguageStore.getState().translations.settings.language}: `) });
const list = () => screen.queryByRole("listbox");

beforeEach(() => useLanguageStore.getState().setLocale("en"));

it("names the button with its visible text", () => {
  render(<LanguageSelector />);
  expect(button().getAttribute("aria-label")).toBe(`Language: ${button().textContent}`);
});

describe("the language selector", () => {
  it("lists the ten languages by their own names, the chosen one marked, and switches on a choice", () => {
    render(<LanguageSelector />);
    expect(button().textContent).toBe("English");
    fireEvent.click(button());
    const options = within(list()!).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(LANGUAGES.map((l) => l.nativeName));
    expect(options.filter((o) => o.getAttribute("aria-selected") === "true").map((o) => o.textContent)).toEqual(["English"]);

    fireEvent.click(within(list()!).getByRole("option", { name: "日本語" }));
    expect(list()).toBeNull();
    expect(useLanguageStore.getState().locale).toBe("ja");
    expect(localStorage.getItem("drumvale-language")).toBe('{"state":{"locale":"ja"},"version":0}');
    expect(screen.getByRole("button", { name: `${ja.settings.language}: 日本語` }).textContent).toBe("日本語");
    expect(document.documentElement.getAttribute("lang")).toBe("ja");
  });

  it("writes Arabic right to left, and back", () => {
    render(<LanguageSelector />);
    fireEvent.click(button());
    fireEvent.click(screen.getByRole("option", { name: "العربية" }));
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(localStorage.getItem("drumvale-language")).toBe('{"state":{"locale":"ar"},"version":0}');
    fireEvent.click(button());
    fireEvent.click(screen.getByRole("option", { name: "繁體中文" }));
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
    expect(document.documentElement.getAttribute("lang")).toBe("zh-TW");
  });

  it.each([
    ["a click outside", () => fireEvent.mouseDown(document.body)],
    ["Escape", () => fireEvent.keyDown(document, { key: "Escape" })],
  ])("closes on %s without changing the language", (_name, close) => {
    render(<LanguageSelector />);
    fireEvent.click(button());
    fireEvent.mouseDown(within(list()!).getByRole("option", { name: "Español" }));
    expect(list()).not.toBeNull();
    act(close);
    expect(list()).toBeNull();
    expect(useLanguageStore.getState().locale).toBe("en");
    expect(localStorage.getItem("drumvale-language")).toBe('{"state":{"locale":"en"},"version":0}');
  });

  it("shows Auto (System) for a code that is not in the list", () => {
    useLanguageStore.setState({ locale: "xx" });
    render(<LanguageSelector />);
    expect(button().textContent).toBe("Auto (System)");
  });
});
