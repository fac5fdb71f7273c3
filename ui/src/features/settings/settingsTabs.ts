// The settings page's tabs, in their order, with their labels and icons.
import { ChartColumn, Coins, Gift, KeyRound, MessagesSquare, Puzzle, Settings, type LucideIcon } from "lucide-react";
import type { Translations } from "../../i18n";

export type SettingsTab = "channels" | "skills" | "points" | "usage" | "api-keys" | "config" | "referral";

export interface SettingsTabInfo {
  id: SettingsTab;
  icon: LucideIcon;
  label: (t: Translations) => string;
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
