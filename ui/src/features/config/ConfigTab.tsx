import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";

export interface ConfigTabProps {
  onLogout: () => void;
  getWalletKey?: () => Promise<string | null>;
}

// The configuration tab: its title.
export function ConfigTab(_props: ConfigTabProps) {
  const t = useTranslations();
  return <EmptyFrame title={t.settings.title} />;
}
