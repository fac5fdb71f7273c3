// The settings page's tabs, in their order, with their labels and icons.
import { ChartColumn, Coins, Gift, KeyRound, MessagesSquare, Puzzle, Settings, type LucideIcon } from "lucide-react";
import type { Translations } from "../../i18n";

export type SettingsTab = "channels" | "skills" | "points" | "usage" | "api-keys" | "config" | "referral";

export interface SettingsTabInfo {
  id: SettingsTab;
  icon: LucideIcon;
  // The visible label; undefined (a table without the key) shows the icon alone.
  label: (t: Translations) => string | undefined;
}

export const SETTINGS_TABS: readonly SettingsTabInfo[] = [
  { id: "channels", icon: MessagesSquare, label: (t) => t.nav.channels },
  { id: "skills", icon: Puzzle, label: (t) => t.nav.skills },
  { id: "points", icon: Coins, label: (t) => t.nav.points },
  { id: "usage", icon: ChartColumn, label: (t) => t.nav.usage },
  { id: "api-keys", icon: KeyRound, label: (t) => t.nav.apiKeys },
  { id: "config", icon: Settings, label: (t) => t.nav.config },
  { id: "referral", icon: Gift, label: (t) => t.nav.referral ?? "Referral" },
];

// The configuration tab's name where a table lacks nav.config: the page's own title, so the
// icon-only button still has an accessible name.
export function configName(t: Translations): string {
  return t.nav.config || t.settings.title;
}
