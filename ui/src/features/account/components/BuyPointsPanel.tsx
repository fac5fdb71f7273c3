import { useTranslations } from "../../../i18n";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";

export interface BuyPointsPanelProps {
  walletAddress: string;
  tarnquillId?: string;
}

// The points purchase: its title.
export function BuyPointsPanel(_props: BuyPointsPanelProps) {
  const t = useTranslations();
  return <EmptyFrame title={t.buyPoints.title} />;
}
