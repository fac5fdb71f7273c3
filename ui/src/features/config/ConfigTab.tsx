import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";
import { WalletSection } from "../../modules/account/components/WalletSection";

export interface ConfigTabProps {
  onLogout: () => void;
  getWalletKey?: () => Promise<string | null>;
}

// The configuration tab: its title and the wallet section.
export function ConfigTab({ onLogout }: ConfigTabProps) {
  const t = useTranslations();
  return (
    <EmptyFrame title={t.settings.title}>
      <WalletSection onLogout={onLogout} />
    </EmptyFrame>
  );
}
