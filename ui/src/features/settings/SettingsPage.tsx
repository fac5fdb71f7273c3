import type { LoadStatus } from "../../components/loadState/LoadFailure";
import { m } from "framer-motion";
import { ArrowLeft } from "lucide-react";
import { useTranslations } from "../../i18n";
import { isAuthenticated } from "../account/service/token";
import type { UsageStatsHook } from "../account/usage/usage";
import { hasWallet } from "../account/wallet";
import { ChannelsPage } from "../channels/ChannelsPage";
import { ConfigTab } from "../config/ConfigTab";
import { SettingsHeader } from "./SettingsHeader";
import { SETTINGS_TABS, type SettingsTab } from "./settingsTabs";
import { SkillsPage } from "../skills/SkillsPage";
import { PointsDisplay, type PointsDisplayProps } from "../account/points/PointsDisplay";
import { ReferralPage } from "../account/referral/ReferralPage";
import { SmartRoutingPanel } from "../account/smartRouting/SmartRoutingPanel";
import { UsageTab } from "../account/usage/UsageTab";

export { SETTINGS_TABS, type SettingsTab } from "./settingsTabs";

export interface SettingsPageProps {
  tab: SettingsTab;
  onTab: (tab: SettingsTab) => void;
  onBack: () => void;
  onLogout: () => void;
  onBuyPoints: () => void;
  onApprove: () => void;
  usage: UsageStatsHook;
  pointsTab: Omit<PointsDisplayProps, "onBuyPoints" | "onViewAccount" | "onApprove">;
  // The service's points for the header (the points tab may show the chain's balance), and
  // the state of their fetch.
  servicePoints?: number | null;
  servicePointsStatus?: LoadStatus;
}

function TabBar({ tab, onTab }: { tab: SettingsTab; onTab: (tab: SettingsTab) => void }) {
  const t = useTranslations();
  return (
    <div role="tablist" className="flex items-center gap-1">
      {SETTINGS_TABS.map(({ id, icon: Icon, label }) => (
        <button
          key={id}
          type="button"
          role="tab"
          id={`settings-tab-${id}`}
          aria-selected={tab === id}
          aria-controls="settings-tab-panel"
          onClick={() => onTab(id)}
          className={`flex items-center gap-1.5 rounded px-3 py-1 ${tab === id ? "bg-accent-green/15 text-accent-green" : "hover:bg-background-secondary"}`}
        >
          <Icon size={14} aria-hidden />
          {label(t)}
        </button>
      ))}
    </div>
  );
}

// The settings page: back, the tab bar and the account's summary, then the chosen tab (only
// that tab exists, so its own state starts afresh each time it is shown).
export function SettingsPage(props: SettingsPageProps) {
  const { tab, onTab, onBack, onLogout, onBuyPoints, onApprove, pointsTab, usage, servicePoints = null, servicePointsStatus = "loaded" } = props;
  const t = useTranslations();
  return (
    <div className="min-h-screen" data-testid="settings-page">
      <nav className="flex flex-wrap items-center gap-1 border-b border-border px-4 py-2 text-sm">
        <button type="button" onClick={onBack} className="flex items-center gap-1 rounded px-2 py-1 hover:bg-background-secondary">
          <ArrowLeft size={14} className="rtl:rotate-180" aria-hidden /> {t.botStatus.backToMain ?? "Back"}
        </button>
        <span className="mx-2 h-5 w-px bg-border" />
        <TabBar tab={tab} onTab={onTab} />
        {hasWallet() && (
          <SettingsHeader
            isAuthenticated={isAuthenticated()}
            servicePoints={servicePoints}
            pointsStatus={servicePointsStatus}
            onOpenConfig={() => onTab("config")}
          />
        )}
      </nav>
      <m.div
        key={tab}
        id="settings-tab-panel"
        role="tabpanel"
        aria-labelledby={`settings-tab-${tab}`}
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        transition={{ duration: 0.15 }}
      >
        {tab === "channels" && <ChannelsPage />}
        {tab === "skills" && <SkillsPage />}
        {tab === "points" && (
          <PointsDisplay {...pointsTab} onBuyPoints={onBuyPoints} onViewAccount={() => onTab("config")} onApprove={onApprove} />
        )}
        {tab === "usage" && <UsageTab usage={usage} />}
        {tab === "api-keys" && <SmartRoutingPanel />}
        {tab === "config" && <ConfigTab onLogout={onLogout} />}
        {tab === "referral" && <ReferralPage />}
      </m.div>
    </div>
  );
}
