import { Check, Copy, Download, Gift } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { fillText, useTranslations } from "../../../i18n";
import { claimCommission, getCommissionHistory, getReferees, getReferralCode, getReferralStats } from "../service/api";
import {
  REFERRAL_LIST_SIZE, canClaim, discountPercent, minClaim, money, shareText, type Commission, type Referee, type ReferralStats,
} from "./referral";
import { useTimedFlag } from "../useTimedFlag";
import { CommissionList, RefereeList } from "./ReferralLists";
import { ReferralStatCard } from "./ReferralStatCard";

export const COPIED_FOR_MS = 2000;
type SubTab = "overview" | "referees" | "history";

// The settings tab "referral": code, figures, claim, rules and the two lists.
export function ReferralPage() {
  const t = useTranslations();
  const [sub, setSub] = useState<SubTab>("overview");
  const [stats, setStats] = useState<ReferralStats | null>(null);
  const [link, setLink] = useState("");
  const [copied, markCopied] = useTimedFlag(COPIED_FOR_MS);
  const [claiming, setClaiming] = useState(false);
  const [referees, setReferees] = useState<Referee[]>([]);
  const [commissions, setCommissions] = useState<Commission[]>([]);
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [code, figures] = await Promise.all([getReferralCode(), getReferralStats()]);
      setLink(typeof code?.share_url === "string" ? code.share_url : "");
      setStats(figures);
    } catch (error) {
      console.error("[Referral] Load failed:", error);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  useEffect(() => {
    if (sub === "referees") {
      getReferees(1, REFERRAL_LIST_SIZE).then((reply) => setReferees(Array.isArray(reply?.referees) ? reply.referees : []), () => {});
    } else if (sub === "history") {
      getCommissionHistory(1, REFERRAL_LIST_SIZE).then((reply) => setCommissions(Array.isArray(reply?.commissions) ? reply.commissions : []), () => {});
    }
  }, [sub]);

  const copy = () => void navigator.clipboard?.writeText(shareText(link)).then(markCopied, () => {});
  const claim = async () => {
    if (claiming || !canClaim(stats)) return;
    setClaiming(true);
    try {
      const reply = await claimCommission();
      window.alert(fillText(t.referral.claimSubmitted, { points: reply?.points ?? 0 }));
      void load();
    } catch (error) {
      window.alert((error instanceof Error && error.message) || t.referral.claimFailed);
    } finally {
      setClaiming(false);
    }
  };

  if (loading) return <p className="p-8 text-center text-sm">{t.common.loading}</p>;
  if (!stats) return <p className="p-8 text-center text-sm">Failed to load referral data</p>;
  const min = minClaim(stats).toFixed(2);
  const claimable = canClaim(stats);
  return (
    <div className="space-y-4 p-4" data-testid="referral-page">
      <section className="rounded-lg bg-gradient-to-r from-accent-green to-emerald-600 p-4 text-white">
        <div className="flex items-center gap-2 font-medium">
          <Gift size={16} /> {t.referral.title}
        </div>
        <div className="mt-2 text-xs opacity-80">{t.referral.myCode}</div>
        <div className="flex items-center gap-3">
          <span className="text-2xl font-bold tracking-widest" data-testid="referral-code">{stats.referral_code}</span>
          <button type="button" onClick={copy} className="flex items-center gap-1 rounded bg-white/20 px-2 py-1 text-xs">
            {copied ? <Check size={12} /> : <Copy size={12} />} {copied ? t.common.copied : t.referral.copyLink}
          </button>
        </div>
        {stats.has_discount && (
          <p className="mt-2 text-sm" data-testid="referral-discount">
            {fillText(t.referral.discount, { rate: discountPercent(stats.discount_rate) })}
            {stats.discount_expiry && ` ${fillText(t.referral.discountExpiry, { date: new Date(stats.discount_expiry).toLocaleDateString() })}`}
          </p>
        )}
      </section>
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
      {sub === "overview" && (
        <section className="text-sm">
          <h3 className="mb-1 font-medium">{t.referral.rulesTitle}</h3>
          <ul className="list-disc space-y-1 ps-5">
            {[t.referral.rule1, t.referral.rule2, t.referral.rule3, t.referral.rule4, t.referral.rule5, fillText(t.referral.rule6, { amount: min })].map((rule) => (
              <li key={rule}>{rule}</li>
            ))}
          </ul>
        </section>
      )}
      {sub === "referees" && <RefereeList referees={referees} now={Date.now()} />}
      {sub === "history" && <CommissionList commissions={commissions} />}
    </div>
  );
}
