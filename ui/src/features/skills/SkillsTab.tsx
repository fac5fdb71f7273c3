import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";

// The skills tab: its title.
export function SkillsTab() {
  const t = useTranslations();
  return <EmptyFrame title={t.nav.skills} />;
}
