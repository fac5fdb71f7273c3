import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";

// The channels tab: its title.
export function ChannelsTab() {
  const t = useTranslations();
  return <EmptyFrame title={t.nav.channels} />;
}
