import { useTranslations } from "../../../i18n";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";

// The referral tab: its title.
export function ReferralTab() {
  const t = useTranslations();
  return <EmptyFrame title={t.referral.title} />;
}
