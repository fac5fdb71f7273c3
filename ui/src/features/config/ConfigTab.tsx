import { CloudBackupSection } from "../account/components/CloudBackupSection";
import { WalletSection } from "../account/components/WalletSection";
import { getSessionKey } from "../account/sessionKey";
import { hasWallet } from "../account/wallet";
import { useTranslations } from "../../i18n";
import { AutostartSection } from "./AutostartSection";
import { DocToolsSection } from "./DocToolsSection";
import { LanguageSelector } from "./LanguageSelector";
import { MemorySearchSection } from "./MemorySearchSection";

export interface ConfigTabProps {
  onLogout: () => void;
  // Answers the account's unlocked key for "Backup Now"; by default this run's session key.
  getWalletKey?: () => Promise<string | null>;
}

// The configuration tab. Each section reads what it shows when the tab opens, so the tab
// starts afresh each time it is shown.
export function ConfigTab({ onLogout, getWalletKey = async () => getSessionKey() }: ConfigTabProps) {
  const t = useTranslations();
  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6" data-testid="config-tab">
      <header>
        <h2 className="text-lg font-semibold text-text-primary">{t.settings.title}</h2>
        <p className="text-sm text-text-secondary">{t.nav.config}</p>
      </header>
      <AutostartSection />
      <LanguageSelector />
      {hasWallet() && <CloudBackupSection getWalletKey={getWalletKey} />}
      <WalletSection onLogout={onLogout} />
      <DocToolsSection />
      <MemorySearchSection />
    </div>
  );
}
