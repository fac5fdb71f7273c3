import { useTranslations } from "../../../i18n";
import { getAuthExpiresAt } from "../service/token";

const AUTH_PERIOD_MS = 720 * 3_600_000;

// Whole days and hours left of the authorisation: to the end the sign-in stored, else (a
// sign-in from before that was stored) 720 hours from now.
export function authRemaining(now: number, expiresAt: number | null): { days: number; hours: number } {
  const hours = Math.max(0, Math.floor(((expiresAt ?? now + AUTH_PERIOD_MS) - now) / 3_600_000));
  return { days: Math.floor(hours / 24), hours: hours % 24 };
}

// The settings header's badge: green with the time left while signed in, red "Expired" else.
export function AuthBadge({ isAuthenticated, now = Date.now() }: { isAuthenticated: boolean; now?: number }) {
  const t = useTranslations();
  const left = isAuthenticated ? authRemaining(now, getAuthExpiresAt()) : null;
  const w = t.wallet;
  const text = !left
    ? w.expired
    : `${w.authRemaining} ${left.days >= 1 ? `${left.days}${w.days}${left.hours}${w.hours}` : `${left.hours}${w.hours}`}`;
  const colour = isAuthenticated ? "border-accent-green/40 bg-accent-green/10 text-accent-green" : "border-red-500/40 bg-red-500/10 text-red-500";
  return (
    <span data-testid="auth-badge" className={`flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs ${colour}`}>
      <span className={`h-1.5 w-1.5 rounded-full ${isAuthenticated ? "bg-accent-green" : "bg-red-500"}`} />
      {text}
    </span>
  );
}
