import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";

// Comes with its own issue; until then the frame with its title.
export function ChannelsTab() {
  const t = useTranslations();
  return <EmptyFrame title={t.nav.channels} />;
}
