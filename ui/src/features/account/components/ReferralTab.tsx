import { useTranslations } from "../../../i18n";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";

// Comes with the account issue.
export function ReferralTab() {
  const t = useTranslations();
  return <EmptyFrame title={t.referral.title} />;
}
