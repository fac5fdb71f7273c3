import { ArrowLeft } from "lucide-react";
import { useTranslations, type Translations } from "../../i18n";
import { SmartRoutingList } from "../../features/account/components/SmartRoutingList";
import { ConfigTab } from "../../features/config/ConfigTab";
import { ChannelsPage } from "./channels/ChannelsPage";
import { SkillsPage } from "./skills/SkillsPage";
import { AuthBadge } from "../../modules/account/components/AuthBadge";
import { isAuthenticated } from "../../modules/account/token";
import type { UsageStatsHook } from "../../modules/account/usage";
import { PointsDisplay, type PointsDisplayProps } from "./tabs/PointsDisplay";
import { ReferralPage } from "./tabs/referral/ReferralPage";
import { UsageTab } from "./tabs/usage/UsageTab";
import { hasWallet } from "../../modules/account/wallet";

export type SettingsTab = "channels" | "skills" | "points" | "usage" | "api-keys" | "config" | "referral";

export const SETTINGS_TABS: ReadonlyArray<[SettingsTab, (t: Translations) => string | undefined]> = [
  ["channels", (t) => t.nav.channels],
  ["skills", (t) => t.nav.skills],
  ["points", (t) => t.nav.points],
  ["usage", (t) => t.nav.usage],
  ["api-keys", (t) => t.nav.apiKeys],
  ["config", (t) => t.nav.config],
  ["referral", (t) => t.nav.referral],
];

export interface SettingsPageProps {
  tab: SettingsTab;
  onTab: (tab: SettingsTab) => void;
  onBack: () => void;
  onLogout: () => void;
  onBuyPoints: () => void;
  onApprove: () => void;
  usage: UsageStatsHook;
  pointsTab: Omit<PointsDisplayProps, "onBuyPoints" | "onViewAccount" | "onApprove">;
}

// The settings page frame: back, the tab bar and the chosen tab.
export function SettingsPage({ tab, onTab, onBack, onLogout, onBuyPoints, onApprove, pointsTab, usage }: SettingsPageProps) {
  const t = useTranslations();
  return (
    <div className="min-h-screen" data-testid="settings-page">
      <nav className="flex items-center gap-1 border-b border-border px-4 py-2 text-sm">
        <button type="button" onClick={onBack} className="flex items-center gap-1 rounded px-2 py-1 hover:bg-background-secondary">
          <ArrowLeft size={14} /> {t.botStatus.backToMain}
        </button>
        <span className="mx-2 h-5 w-px bg-border" />
        {SETTINGS_TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            onClick={() => onTab(id)}
            aria-pressed={tab === id}
            className={`rounded px-3 py-1 ${tab === id ? "bg-accent-green/15 text-accent-green" : "hover:bg-background-secondary"}`}
          >
            {label(t)}
          </button>
        ))}
        {hasWallet() && (
          <span className="ms-auto">
            <AuthBadge isAuthenticated={isAuthenticated()} />
          </span>
        )}
      </nav>
      {tab === "channels" && <ChannelsPage />}
      {tab === "skills" && <SkillsPage />}
      {tab === "points" && (
        <PointsDisplay {...pointsTab} onBuyPoints={onBuyPoints} onViewAccount={() => onTab("config")} onApprove={onApprove} />
      )}
      {tab === "usage" && <UsageTab usage={usage} />}
      {tab === "api-keys" && <SmartRoutingList />}
      {tab === "config" && <ConfigTab onLogout={onLogout} />}
      {tab === "referral" && <ReferralPage />}
    </div>
  );
}
