// The service's points for the signed-in account: the balance and its transaction pages
// (`usePoints`), the history list's first hundred (`useTransactionHistory`), and the
// "points-changed" event that makes every balance reload. Both follow the account signed in
// (accountSession.ts): they load when it changes and show nothing of an earlier one.
import { useCallback, useEffect, useRef, useState } from "react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { getPoints, getTransactions } from "../service/api";
import { isAuthenticated } from "../service/token";
import { currentAccountGeneration, isCurrentAccount, useAccountAddress, useAccountGeneration, useAccountState } from "../accountSession";
import { toHistoryEntry, type HistoryEntry, type PointsTransaction } from "./pointsHistory";

export const POINTS_CHANGED_EVENT = "points-changed";
export const PAGE_SIZE = 20;
export const HISTORY_SIZE = 100;
// While the last refresh failed, the balance is asked again this often, so the headers
// recover by themselves once the service is back.
export const FAILED_RETRY_MS = 30_000;

export interface PointsInfo {
  points: number;
  [key: string]: unknown;
}

interface TransactionPage {
  transactions?: PointsTransaction[];
  total?: number;
}

// While the last fetch failed, `run` is called every FAILED_RETRY_MS, so a section comes back
// on its own when the service does.
export function useRetryWhileFailed(failed: boolean, run: () => unknown): void {
  const latest = useRef(run);
  latest.current = run;
  useEffect(() => {
    if (!failed) return;
    const timer = setInterval(() => void latest.current(), FAILED_RETRY_MS);
    return () => clearInterval(timer);
  }, [failed]);
}

export function notifyPointsChanged(): void {
  window.dispatchEvent(new Event(POINTS_CHANGED_EVENT));
}

const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message) || fallback;
const listOf = (page: TransactionPage | null | undefined) => (Array.isArray(page?.transactions) ? page!.transactions : []);
const totalOf = (page: TransactionPage | null | undefined) => (typeof page?.total === "number" ? page.total : 0);

export interface PointsHook {
  // The last balance the service gave; null until one arrived.
  points: PointsInfo | null;
  transactions: PointsTransaction[];
  isLoading: boolean;
  // "failed" while the latest refresh failed (`points` then holds the last good answer, if any).
  status: LoadStatus;
  error: string | null;
  refresh: () => Promise<void>;
  loadMoreTransactions: () => Promise<void>;
  hasMoreTransactions: boolean;
}

export function usePoints(): PointsHook {
  const generation = useAccountGeneration();
  const [points, setPoints] = useAccountState<PointsInfo | null>(null);
  const [transactions, setTransactions] = useAccountState<PointsTransaction[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useAccountState<string | null>(null);
  const [status, setStatus] = useAccountState<LoadStatus>("loading");
  const [page, setPage] = useAccountState(1);
  const [total, setTotal] = useAccountState(0);
  const loading = useRef(false);

  const refresh = useCallback(async () => {
    if (!isAuthenticated()) return;
    const asked = currentAccountGeneration();
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      const [balance, first] = await Promise.allSettled([
        getPoints() as Promise<PointsInfo>,
        getTransactions(1, PAGE_SIZE) as Promise<TransactionPage>,
      ]);
      // Another account signed in meanwhile: its own load is under way.
      if (!isCurrentAccount(asked)) return;
      // The balance's state is its own request's: a failed page does not make it stale.
      if (balance.status === "fulfilled") setPoints(balance.value);
      setStatus(balance.status === "fulfilled" ? "loaded" : "failed");
      if (first.status === "fulfilled") {
        setTransactions(listOf(first.value));
        setTotal(totalOf(first.value));
        setPage(1);
      }
      const failed = [balance, first].find((outcome) => outcome.status === "rejected");
      if (failed) setError(messageOf(failed.reason, "Failed to fetch points"));
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [setError, setPoints, setStatus, setTransactions, setTotal, setPage]);

  const loadMoreTransactions = useCallback(async () => {
    if (!isAuthenticated() || loading.current) return;
    const next = page + 1;
    if ((next - 1) * PAGE_SIZE >= total) return;
    const asked = currentAccountGeneration();
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      const reply: TransactionPage = await getTransactions(next, PAGE_SIZE);
      if (!isCurrentAccount(asked)) return;
      setTransactions((held) => [...held, ...listOf(reply)]);
      setPage(next);
    } catch (failure) {
      if (isCurrentAccount(asked)) setError(messageOf(failure, "Failed to load more transactions"));
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [page, total, setError, setPage, setTransactions]);

  // At mount, at every change of the account signed in, and on "points-changed".
  useEffect(() => {
    void refresh();
  }, [refresh, generation]);
  useEffect(() => {
    const onChanged = () => void refresh();
    window.addEventListener(POINTS_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(POINTS_CHANGED_EVENT, onChanged);
  }, [refresh]);
  useRetryWhileFailed(status === "failed", refresh);

  return {
    points,
    transactions,
    isLoading,
    status,
    error,
    refresh,
    loadMoreTransactions,
    hasMoreTransactions: page * PAGE_SIZE < total,
  };
}

export interface TransactionHistoryHook {
  transactions: HistoryEntry[];
  // "loaded" only once the service answered; `transactions` is then its list.
  status: LoadStatus;
  isLoading: boolean;
  isSyncing: boolean;
  lastSyncTime: Date | null;
  error: string | null;
  refresh: () => Promise<void>;
  syncFromChain: () => Promise<void>;
}

export function useTransactionHistory(): TransactionHistoryHook {
  const address = useAccountAddress() ?? undefined;
  const [transactions, setTransactions] = useAccountState<HistoryEntry[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [isSyncing, setIsSyncing] = useState(false);
  const [lastSyncTime, setLastSyncTime] = useAccountState<Date | null>(null);
  const [error, setError] = useAccountState<string | null>(null);
  const [status, setStatus] = useAccountState<LoadStatus>("loading");

  const load = useCallback(async () => {
    if (!address) return;
    const asked = currentAccountGeneration();
    setIsSyncing(true);
    setError(null);
    try {
      const reply: TransactionPage = await getTransactions(1, HISTORY_SIZE);
      if (!isCurrentAccount(asked)) return;
      setTransactions(listOf(reply).map(toHistoryEntry));
      setLastSyncTime(new Date());
      setStatus("loaded");
    } catch (failure) {
      if (!isCurrentAccount(asked)) return;
      setError(messageOf(failure, "获取失败"));
      setStatus("failed");
    } finally {
      setIsSyncing(false);
    }
  }, [address, setError, setLastSyncTime, setStatus, setTransactions]);

  const refresh = useCallback(async () => {
    setIsLoading(true);
    try {
      await load();
    } finally {
      setIsLoading(false);
    }
  }, [load]);

  // Once for each account signed in (its address is the session's).
  useEffect(() => {
    void load();
  }, [load]);
  useRetryWhileFailed(status === "failed", load);

  return { transactions, status, isLoading, isSyncing, lastSyncTime, error, refresh, syncFromChain: refresh };
}
