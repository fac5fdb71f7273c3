import { fillText, useTranslations } from "../../../i18n";
import { commissionText, daysLeft, expiringSoon, shortAddress, type Commission, type Referee } from "./referral";

export function RefereeList({ referees, now }: { referees: Referee[]; now: number }) {
  const t = useTranslations();
  if (referees.length === 0) return <p className="p-4 text-center text-sm">{t.referral.noReferees}</p>;
  return (
    <ul className="divide-y divide-border text-sm">
      {referees.slice(0, 50).map((r) => (
        <li key={r.user_id} className="flex items-center py-2" data-testid="referee">
          <div className="flex-1">
            <div>{r.nickname || shortAddress(r.wallet_address)}</div>
            <div className="text-xs text-foreground-secondary">
              {r.is_active ? t.referral.active : t.referral.expired} · {t.referral.spent} ${(Number(r.total_spent) || 0).toFixed(2)}
              {expiringSoon(r, now) && (
                <span className="text-orange-500"> · {fillText(t.referral.expiringIn, { n: daysLeft(r.expires_at, now) })}</span>
              )}
            </div>
          </div>
          <span className="text-accent-green">{commissionText(r.commission)}</span>
        </li>
      ))}
    </ul>
  );
}

export function CommissionList({ commissions }: { commissions: Commission[] }) {
  const t = useTranslations();
  if (commissions.length === 0) return <p className="p-4 text-center text-sm">{t.referral.noCommissions}</p>;
  return (
    <ul className="divide-y divide-border text-sm">
      {commissions.slice(0, 50).map((c) => (
        <li key={c.id} className="flex items-center gap-2 py-2" data-testid="commission">
          <div className="min-w-0 flex-1">
            <div>
              {c.referee_nickname || shortAddress(c.referee_address)}{" "}
              <span className="rounded bg-background-secondary px-1 text-[10px]">L{c.level}</span>
            </div>
            <div className="truncate text-xs text-foreground-secondary">{c.source_desc}</div>
          </div>
          <div className="text-end">
            <div className="text-accent-green">{commissionText(c.commission)}</div>
            <div className="text-xs">{c.status === "claimed" ? t.referral.claimed : t.referral.pending}</div>
          </div>
        </li>
      ))}
    </ul>
  );
}
