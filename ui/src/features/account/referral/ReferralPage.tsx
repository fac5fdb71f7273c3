import { Check, Copy, Download, Gift } from "lucide-react";
import { fillText, useTranslations, type Translations } from "../../../i18n";
import { canClaim, discountPercent, minClaim, money, type ReferralStats } from "./referral";
import { CommissionList, RefereeList } from "./ReferralLists";
import { ReferralStatCard } from "./ReferralStatCard";
import { useReferral, type ReferralList } from "./useReferral";
import { LoadFailure, StaleMark } from "../../../components/loadState/LoadFailure";
import { serviceFailureText } from "../service/failureText";

type R = Translations["referral"];

// The settings tab "referral": code, figures, claim, rules and the two lists.
export function ReferralPage() {
  const t = useTranslations();
  const { sub, setSub, stats, copied, claiming, loading, loadError, retry, referees, commissions, copy, claim } = useReferral(t);

  if (loading && !stats) return <p className="p-8 text-center text-sm">{t.common.loading}</p>;
  if (!stats) {
    return (
      <div className="p-8 text-center text-sm" data-testid="referral-failure">
        <p>{t.referral.loadFailed}</p>
        <LoadFailure reason={serviceFailureText(t, loadError, { retrying: true })} onRetry={() => void retry()} />
      </div>
    );
  }
  const min = minClaim(stats).toFixed(2);
  const claimable = canClaim(stats);
  return (
    <div className="space-y-4 p-4" data-testid="referral-page">
      {loadError && (
        <div className="flex flex-col items-center">
          <StaleMark />
          <LoadFailure reason={serviceFailureText(t, loadError, { retrying: true })} onRetry={() => void retry()} />
        </div>
      )}
      <ReferralCodeCard r={t.referral} stats={stats} copied={copied} copiedText={t.common.copied} onCopy={copy} />
      <div className="grid grid-cols-2 gap-2">
        <ReferralStatCard label={t.referral.totalReferees} value={Number(stats.total_referees) || 0} sub={`${Number(stats.active_referees) || 0} ${t.referral.active}`} />
        <ReferralStatCard label={t.referral.totalEarned} value={money(stats.total_earned)} />
        <ReferralStatCard label={t.referral.pendingBalance} value={money(stats.pending_balance)} highlight />
        <ReferralStatCard label={t.referral.totalClaimed} value={money(stats.total_claimed)} />
      </div>
      <button
        type="button"
        disabled={claiming || !claimable}
        onClick={() => void claim()}
        className="flex w-full items-center justify-center gap-2 rounded bg-accent-green py-2 text-white disabled:opacity-50"
      >
        <Download size={14} />
        {claiming ? t.referral.processing : claimable ? t.referral.claimToWallet : fillText(t.referral.minClaim, { amount: min })}
      </button>
      <div className="flex gap-4 border-b border-border text-sm">
        {([["overview", t.referral.tabOverview], ["referees", t.referral.tabReferees], ["history", t.referral.tabHistory]] as const).map(([id, label]) => (
          <button key={id} type="button" aria-pressed={sub === id} onClick={() => setSub(id)} className={`pb-1 ${sub === id ? "border-b-2 border-accent-green" : ""}`}>
            {label}
          </button>
        ))}
      </div>
      {sub === "overview" && <ReferralRules r={t.referral} min={min} />}
      {sub === "referees" && <ListState list={referees}>{(items) => <RefereeList referees={items} now={Date.now()} />}</ListState>}
      {sub === "history" && <ListState list={commissions}>{(items) => <CommissionList commissions={items} />}</ListState>}
    </div>
  );
}

// A sub-tab's list in its load state: a placeholder until the first answer, the reason and
// Retry after a failure (above the last list received, marked stale), else the list (its
// empty text only for an empty answer).
function ListState<T>({ list, children }: { list: ReferralList<T>; children: (items: T[]) => React.ReactNode }) {
  const t = useTranslations();
  if (list.status === "loading" && list.items.length === 0) return <p className="p-4 text-center text-sm">{t.common.loading}</p>;
  if (list.status === "failed") {
    return (
      <>
        <LoadFailure reason={serviceFailureText(t, list.error, { retrying: true })} onRetry={list.retry} />
        {list.items.length > 0 && (
          <>
            <StaleMark />
            {children(list.items)}
          </>
        )}
      </>
    );
  }
  return <>{children(list.items)}</>;
}

interface CodeCardProps {
  r: R;
  stats: ReferralStats;
  copied: boolean;
  copiedText: string;
  onCopy: () => void;
}

// The code with its copy button, and the discount the user enjoys.
function ReferralCodeCard({ r, stats, copied, copiedText, onCopy }: CodeCardProps) {
  return (
    <section className="rounded-lg bg-gradient-to-r from-accent-green to-emerald-600 p-4 text-white">
      <div className="flex items-center gap-2 font-medium">
        <Gift size={16} /> {r.title}
      </div>
      <div className="mt-2 text-xs opacity-80">{r.myCode}</div>
      <div className="flex items-center gap-3">
        <span className="text-2xl font-bold tracking-widest" data-testid="referral-code">{stats.referral_code}</span>
        <button type="button" onClick={onCopy} className="flex items-center gap-1 rounded bg-white/20 px-2 py-1 text-xs">
          {copied ? <Check size={12} /> : <Copy size={12} />} {copied ? copiedText : r.copyLink}
        </button>
      </div>
      {stats.has_discount && (
        <p className="mt-2 text-sm" data-testid="referral-discount">
          {fillText(r.discount, { rate: discountPercent(stats.discount_rate) })}
          {stats.discount_expiry && ` ${fillText(r.discountExpiry, { date: new Date(stats.discount_expiry).toLocaleDateString() })}`}
        </p>
      )}
    </section>
  );
}

function ReferralRules({ r, min }: { r: R; min: string }) {
  return (
    <section className="text-sm">
      <h3 className="mb-1 font-medium">{r.rulesTitle}</h3>
      <ul className="list-disc space-y-1 ps-5">
        {[r.rule1, r.rule2, r.rule3, r.rule4, r.rule5, fillText(r.rule6, { amount: min })].map((rule) => (
          <li key={rule}>{rule}</li>
        ))}
      </ul>
    </section>
  );
}
