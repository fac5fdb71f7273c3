import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";
import { CloudBackupSection } from "../../modules/account/components/CloudBackupSection";
import { WalletSection } from "../../modules/account/components/WalletSection";
import { getSessionKey } from "../../modules/account/sessionKey";
import { hasWallet } from "../../modules/account/wallet";

export interface ConfigTabProps {
  onLogout: () => void;
  getWalletKey?: () => Promise<string | null>;
}

// The configuration tab: its title, the wallet section and, with a wallet, the cloud backup
// (its key is this run's unlocked key).
export function ConfigTab({ onLogout, getWalletKey = async () => getSessionKey() }: ConfigTabProps) {
  const t = useTranslations();
  return (
    <EmptyFrame title={t.settings.title}>
      <WalletSection onLogout={onLogout} />
      {hasWallet() && <CloudBackupSection getWalletKey={getWalletKey} />}
    </EmptyFrame>
  );
}
