// The theme: a mode "light", "dark" or "system" stored as that word under "kestrun-theme";
// the effective theme is the root element's data-theme. The page head applies it before
// the style sheet loads (index.html); this module takes over when the script loads.
import { create } from "zustand";

export type ThemeMode = "light" | "dark" | "system";
export const THEME_STORAGE_KEY = "kestrun-theme";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function readStoredThemeMode(): ThemeMode {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    stored = null;
  }
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function resolveTheme(mode: ThemeMode): "light" | "dark" {
  if (mode !== "system") return mode;
  return window.matchMedia?.(DARK_QUERY).matches ? "dark" : "light";
}

export function applyTheme(mode: ThemeMode): void {
  document.documentElement.setAttribute("data-theme", resolveTheme(mode));
}

export interface ThemeState {
  mode: ThemeMode;
  setMode: (mode: ThemeMode) => void;
}

export const useThemeStore = create<ThemeState>()((set) => ({
  mode: readStoredThemeMode(),
  setMode: (mode) => {
    try {
      localStorage.setItem(THEME_STORAGE_KEY, mode);
    } catch {
      // storage refused: the mode still applies for this run
    }
    applyTheme(mode);
    set({ mode });
  },
}));

let watching = false;

// Applies the stored mode and, while the mode is "system", follows the system's preference.
export function initTheme(): void {
  const mode = readStoredThemeMode();
  useThemeStore.setState({ mode });
  applyTheme(mode);
  if (watching) return;
  watching = true;
  const media = window.matchMedia?.(DARK_QUERY);
  media?.addEventListener?.("change", () => {
    if (useThemeStore.getState().mode === "system") applyTheme("system");
  });
}
