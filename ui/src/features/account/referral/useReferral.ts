// The referral tab's data and actions: the code and figures at mount, each list whenever its
// sub-tab is chosen, the copied mark, the claim. All of it is the account's signed in
// (accountSession.ts): read again when it changes, an earlier account's answers dropped.
import { useCallback, useEffect, useState } from "react";
import { fillText, type Translations } from "../../../i18n";
import { claimCommission, getCommissionHistory, getReferees, getReferralCode, getReferralStats } from "../service/api";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { notifyPointsChanged, useRetryWhileFailed } from "../points/points";
import { serviceFailureText } from "../service/failureText";
import { ResultUnknownError } from "../service/resultUnknown";
import { useTimedFlag } from "../useTimedFlag";
import { currentAccountGeneration, isCurrentAccount, useAccountGeneration, useAccountState } from "../accountSession";
import { REFERRAL_LIST_SIZE, canClaim, shareText, type Commission, type Referee, type ReferralStats } from "./referral";

export const COPIED_FOR_MS = 2000;
export type SubTab = "overview" | "referees" | "history";

export interface ReferralList<T> {
  items: T[];
  status: LoadStatus;
  error: string | null;
  retry: () => void;
}

const textOf = (error: unknown) => (error instanceof Error && error.message) || String(error);

// The list of the chosen sub-tab, fetched each time it is chosen (and on Retry); a failure
// keeps the last list and says so.
function useReferralLists(sub: SubTab) {
  const generation = useAccountGeneration();
  const [referees, setReferees] = useAccountState<Omit<ReferralList<Referee>, "retry">>({ items: [], status: "loading", error: null });
  const [commissions, setCommissions] = useAccountState<Omit<ReferralList<Commission>, "retry">>({ items: [], status: "loading", error: null });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    const asked = currentAccountGeneration();
    const current = <T,>(apply: (value: T) => void) => (value: T) => void (isCurrentAccount(asked) && apply(value));
    if (sub === "referees") {
      getReferees(1, REFERRAL_LIST_SIZE).then(
        current((reply) => setReferees({ items: Array.isArray(reply?.referees) ? reply.referees : [], status: "loaded", error: null })),
        current((error) => setReferees((held) => ({ ...held, status: "failed", error: textOf(error) }))),
      );
    } else if (sub === "history") {
      getCommissionHistory(1, REFERRAL_LIST_SIZE).then(
        current((reply) => setCommissions({ items: Array.isArray(reply?.commissions) ? reply.commissions : [], status: "loaded", error: null })),
        current((error) => setCommissions((held) => ({ ...held, status: "failed", error: textOf(error) }))),
      );
    }
  }, [sub, attempt, generation, setReferees, setCommissions]);
  const retry = () => setAttempt((n) => n + 1);
  const shown = sub === "referees" ? referees : sub === "history" ? commissions : null;
  useRetryWhileFailed(shown?.status === "failed", retry);
  return { referees: { ...referees, retry }, commissions: { ...commissions, retry } };
}

export function useReferral(t: Translations) {
  const [sub, setSub] = useState<SubTab>("overview");
  const generation = useAccountGeneration();
  const [stats, setStats] = useAccountState<ReferralStats | null>(null);
  const [link, setLink] = useAccountState("");
  const [copied, markCopied] = useTimedFlag(COPIED_FOR_MS);
  const [claiming, setClaiming] = useState(false);
  const [loading, setLoading] = useState(true);
  // Why the last load failed; null after one that answered.
  const [loadError, setLoadError] = useAccountState<string | null>(null);

  const load = useCallback(async () => {
    const asked = currentAccountGeneration();
    setLoading(true);
    try {
      const [code, figures] = await Promise.all([getReferralCode(), getReferralStats()]);
      if (!isCurrentAccount(asked)) return;
      setLink(typeof code?.share_url === "string" ? code.share_url : "");
      setStats(figures);
      setLoadError(null);
    } catch (error) {
      console.error("[Referral] Load failed:", error);
      if (isCurrentAccount(asked)) setLoadError(textOf(error));
    } finally {
      if (isCurrentAccount(asked)) setLoading(false);
    }
  }, [setLink, setStats, setLoadError]);
  useEffect(() => void load(), [load, generation]);
  useRetryWhileFailed(loadError !== null, load);
  const { referees, commissions } = useReferralLists(sub);

  const copy = () => void navigator.clipboard?.writeText(shareText(link)).then(markCopied, () => {});
  const claim = async () => {
    if (claiming || !canClaim(stats)) return;
    setClaiming(true);
    try {
      const reply = await claimCommission();
      window.alert(fillText(t.referral.claimSubmitted, { points: reply?.points ?? 0 }));
      void load();
    } catch (error) {
      if (error instanceof ResultUnknownError) {
        // The claim may have gone through: never sent again, what it changes is read again.
        window.alert(t.common.resultUnknown);
        void load();
        notifyPointsChanged();
        return;
      }
      window.alert(error instanceof Error && error.message ? serviceFailureText(t, error) : t.referral.claimFailed);
    } finally {
      setClaiming(false);
    }
  };

  return { sub, setSub, stats, copied, claiming, loading, loadError, retry: load, referees, commissions, copy, claim };
}
