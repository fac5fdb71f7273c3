import indexHtml from "../../../index.html?raw";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { initTheme, useThemeStore } from "./themeStore";

function mockSystemDark(dark: boolean) {
  const listeners: Array<() => void> = [];
  const media = { matches: dark, addEventListener: (_: string, l: () => void) => listeners.push(l) };
  vi.spyOn(window, "matchMedia").mockImplementation(() => media as unknown as MediaQueryList);
  return {
    change(nowDark: boolean) {
      media.matches = nowDark;
      listeners.forEach((l) => l());
    },
  };
}

// The head script of index.html, run as the page would run it.
function runHeadScript() {
  const inline = /<script>([\s\S]*?)<\/script>/.exec(indexHtml);
  expect(inline).not.toBeNull();
  new Function(inline![1])();
}

beforeEach(() => document.documentElement.removeAttribute("data-theme"));

describe("theme", () => {
  const cases: Array<[string | null, boolean, string]> = [
    [null, true, "dark"],
    [null, false, "light"],
    ["system", true, "dark"],
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["purple", true, "dark"],
  ];
  it.each(cases)("the head script with %s stored and a dark system %s paints %s", (stored, dark, expected) => {
    if (stored !== null) localStorage.setItem("kestrun-theme", stored);
    mockSystemDark(dark);
    runHeadScript();
    expect(document.documentElement.getAttribute("data-theme")).toBe(expected);
  });

  it("stores the mode as its word and follows the system while the mode is system", () => {
    const system = mockSystemDark(false);
    initTheme();
    expect(useThemeStore.getState().mode).toBe("system");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    system.change(true);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    useThemeStore.getState().setMode("light");
    expect(localStorage.getItem("kestrun-theme")).toBe("light");
    system.change(true);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });
});
