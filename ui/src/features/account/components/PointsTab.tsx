import { useTranslations } from "../../../i18n";
import type { PointsBalance } from "../usePoints";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";

export interface PointsTabProps {
  points: PointsBalance | null;
  transactions: unknown[];
  isLoading: boolean;
  onRefresh: () => void;
  onLoadMore: () => void;
  hasMore: boolean;
  tarnquillId?: string;
  onBuyPoints: () => void;
  onViewAccount: () => void;
  chainAllowance: string;
  needsApproval: boolean;
  onApprove: () => void;
}

export function PointsTab(_props: PointsTabProps) {
  const t = useTranslations();
  return <EmptyFrame title={t.points.title} />;
}
