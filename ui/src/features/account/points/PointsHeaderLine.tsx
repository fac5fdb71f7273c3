import { Coins } from "lucide-react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { useTranslations, type Translations } from "../../../i18n";
import { hasWallet } from "../wallet";
import { serviceFailureText } from "../service/failureText";

export type PointsHeaderLineProps =
  // The settings view's header: "12,345 points", "Loading..." while none are known, the
  // unavailable text when the fetch failed.
  | { variant: "settings"; points: number | null | undefined; status: LoadStatus; error?: string | null }
  // The main page's header: the coin, the points (a placeholder while none are known), the
  // unit and the buy button.
  | { variant: "main"; points: number | null | undefined; status: LoadStatus; error?: string | null; onBuyPoints: () => void };

// The line's text for a balance the service may not have given: never a zero it did not send.
export function balanceText(points: number | null | undefined, status: LoadStatus, t: Translations, unit: string): string {
  if (points != null) return `${points.toLocaleString()}${unit}`;
  return status === "failed" ? t.points.balanceUnavailable : "…";
}

// The service points in a page header (each page holds its own `usePoints`). Shown only while
// a wallet record is stored. A balance kept from an earlier answer while the latest fetch
// failed is dimmed, its title says it may be out of date.
export function PointsHeaderLine(props: PointsHeaderLineProps) {
  const t = useTranslations();
  if (!hasWallet()) return null;
  const stale = props.points != null && props.status === "failed";
  const title = props.status === "failed" ? [stale ? t.common.stale : "", props.error ? serviceFailureText(t, props.error, { retrying: true }) : ""].filter(Boolean).join(" — ") : undefined;
  if (props.variant === "settings") {
    if (props.points == null && props.status === "loading") return <span data-testid="points-header-line">Loading...</span>;
    return (
      <span data-testid="points-header-line" data-stale={stale || undefined} title={title} className={stale ? "opacity-60" : undefined}>
        {balanceText(props.points, props.status, t, " points")}
      </span>
    );
  }
  const known = props.points != null;
  return (
    <span className="flex items-center gap-1.5 text-sm" data-testid="points-header-line" title={t.points.serviceBalance}>
      <Coins size={14} className="text-yellow-500" aria-hidden />
      <span className="text-xs text-foreground-secondary">{t.points.serviceBalance}</span>
      <span
        className={`font-medium ${stale ? "opacity-60" : ""} ${!known && props.status === "failed" ? "text-red-500" : ""}`}
        data-testid="points-header-balance"
        data-stale={stale || undefined}
        aria-busy={!known && props.status === "loading" ? true : undefined}
        title={title}
      >
        {balanceText(props.points, props.status, t, "")}
      </span>
      {known && <span className="text-foreground-secondary">{t.points?.pts ?? "pts"}</span>}
      <button type="button" onClick={props.onBuyPoints} className="ms-1 rounded bg-accent-green px-2 py-0.5 text-xs text-white">
        {t.points?.buyPoints ?? "Buy"}
      </button>
    </span>
  );
}
