import { useTranslations } from "../../../i18n";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";

// The API keys and smart routing tab: its title.
export function SmartRoutingList() {
  const t = useTranslations();
  return <EmptyFrame title={t.apiKeys.title} />;
}
