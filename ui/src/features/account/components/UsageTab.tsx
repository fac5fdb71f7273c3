import { EmptyFrame } from "../../../components/frame/EmptyFrame";
import { useTranslations } from "../../../i18n";

// The usage tab: its title.
export function UsageTab() {
  const t = useTranslations();
  return <EmptyFrame title={t.nav.usage} />;
}
