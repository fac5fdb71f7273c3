import { Settings } from "lucide-react";
import { AuthBadge } from "../account/components/AuthBadge";
import type { LoadStatus } from "../../components/loadState/LoadFailure";
import { balanceText } from "../account/points/PointsHeaderLine";
import { useTranslations, type Translations } from "../../i18n";
import { useNow } from "./useNow";

// The badge is redrawn each minute, so its hours count down while the page stays open.
export const BADGE_TICK_MS = 60_000;

export interface SettingsHeaderProps {
  isAuthenticated: boolean;
  // The service points, null while unknown.
  servicePoints: number | null;
  pointsStatus: LoadStatus;
  onOpenConfig: () => void;
}

// The service points in the user's number format, "Loading..." before the first answer, the
// unavailable text when the fetch failed and none arrived before.
export function pointsLine(points: number | null, status: LoadStatus, t: Translations): string {
  if (points === null && status === "loading") return "Loading...";
  return balanceText(points, status, t, " points");
}

// The account's summary at the right of the settings page's bar: the authorisation badge,
// the service points and a way to the configuration tab.
export function SettingsHeader({ isAuthenticated, servicePoints, pointsStatus, onOpenConfig }: SettingsHeaderProps) {
  const t = useTranslations();
  const now = useNow(BADGE_TICK_MS);
  return (
    <div className="ms-auto flex items-center gap-3" data-testid="settings-header">
      <AuthBadge isAuthenticated={isAuthenticated} now={now} />
      <span
        className={`text-xs text-text-secondary ${servicePoints !== null && pointsStatus === "failed" ? "opacity-60" : ""}`}
        data-testid="settings-points"
        data-stale={(servicePoints !== null && pointsStatus === "failed") || undefined}
        title={servicePoints !== null && pointsStatus === "failed" ? `${t.points.serviceBalance} — ${t.common.stale}` : t.points.serviceBalance}
      >
        {pointsLine(servicePoints, pointsStatus, t)}
      </span>
      <button
        type="button"
        onClick={onOpenConfig}
        aria-label={t.nav.config}
        title={t.nav.config}
        className="rounded p-1.5 text-text-secondary hover:bg-background-secondary hover:text-text-primary"
      >
        <Settings size={16} aria-hidden />
      </button>
    </div>
  );
}
