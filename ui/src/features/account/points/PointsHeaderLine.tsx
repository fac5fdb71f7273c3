import { Coins } from "lucide-react";
import { useTranslations } from "../../../i18n";
import { hasWallet } from "../wallet";

export type PointsHeaderLineProps =
  // The settings view's header: "12,345 points", "Loading..." while none are known, else nothing.
  | { variant: "settings"; points: number | null | undefined; isLoading: boolean }
  // The main page's header: the coin, the points (0 while none are known), the unit and the buy button.
  | { variant: "main"; points: number | null | undefined; onBuyPoints: () => void };

// The service points in a page header (each page holds its own `usePoints`). Shown only while
// a wallet record is stored.
export function PointsHeaderLine(props: PointsHeaderLineProps) {
  const t = useTranslations();
  if (!hasWallet()) return null;
  if (props.variant === "settings") {
    if (props.points != null) return <span data-testid="points-header-line">{`${props.points.toLocaleString()} points`}</span>;
    return props.isLoading ? <span data-testid="points-header-line">Loading...</span> : null;
  }
  return (
    <span className="flex items-center gap-1.5 text-sm" data-testid="points-header-line">
      <Coins size={14} className="text-yellow-500" />
      <span className="font-medium">{(props.points ?? 0).toLocaleString()}</span>
      <span className="text-foreground-secondary">{t.points?.pts ?? "pts"}</span>
      <button type="button" onClick={props.onBuyPoints} className="ms-1 rounded bg-accent-green px-2 py-0.5 text-xs text-white">
        {t.points?.buyPoints ?? "Buy"}
      </button>
    </span>
  );
}
