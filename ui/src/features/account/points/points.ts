// The service's points for the signed-in account: the balance and its transaction pages
// (`usePoints`), the history list's first hundred (`useTransactionHistory`), and the
// "points-changed" event that makes every balance reload.
import { useCallback, useEffect, useRef, useState } from "react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { getPoints, getTransactions } from "../service/api";
import { isAuthenticated } from "../service/token";
import { useWallet } from "../useWallet";
import { toHistoryEntry, type HistoryEntry, type PointsTransaction } from "./pointsHistory";

export const POINTS_CHANGED_EVENT = "points-changed";
export const PAGE_SIZE = 20;
export const HISTORY_SIZE = 100;
export const START_RETRY_MS = 500;
export const START_RETRY_FOR_MS = 10_000;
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

// Start-up retry: the token may arrive after the first render (restore, sign-in). Every
// 500 ms for the first 10 s, `run` is called when `due` holds; the mount's own load is the
// first check.
export function useStartUpRetry(due: () => boolean, run: () => Promise<void>): void {
  const latest = useRef({ due, run });
  latest.current = { due, run };
  useEffect(() => {
    const timer = setInterval(() => {
      if (latest.current.due()) void latest.current.run();
    }, START_RETRY_MS);
    const stop = setTimeout(() => clearInterval(timer), START_RETRY_FOR_MS);
    return () => {
      clearInterval(timer);
      clearTimeout(stop);
    };
  }, []);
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
  const [points, setPoints] = useState<PointsInfo | null>(null);
  const [transactions, setTransactions] = useState<PointsTransaction[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<LoadStatus>("loading");
  const [page, setPage] = useState(1);
  const [total, setTotal] = useState(0);
  const succeeded = useRef(false);
  const loading = useRef(false);

  const refresh = useCallback(async () => {
    if (!isAuthenticated()) return;
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      const [balance, first] = await Promise.allSettled([
        getPoints() as Promise<PointsInfo>,
        getTransactions(1, PAGE_SIZE) as Promise<TransactionPage>,
      ]);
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
      else succeeded.current = true;
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, []);

  const loadMoreTransactions = useCallback(async () => {
    if (!isAuthenticated() || loading.current) return;
    const next = page + 1;
    if ((next - 1) * PAGE_SIZE >= total) return;
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      const reply: TransactionPage = await getTransactions(next, PAGE_SIZE);
      setTransactions((held) => [...held, ...listOf(reply)]);
      setPage(next);
    } catch (failure) {
      setError(messageOf(failure, "Failed to load more transactions"));
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [page, total]);

  useEffect(() => {
    void refresh();
    const onChanged = () => void refresh();
    window.addEventListener(POINTS_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(POINTS_CHANGED_EVENT, onChanged);
  }, [refresh]);
  useStartUpRetry(() => !succeeded.current && isAuthenticated(), refresh);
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
  const { wallet } = useWallet();
  const address = wallet?.address;
  const [transactions, setTransactions] = useState<HistoryEntry[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [isSyncing, setIsSyncing] = useState(false);
  const [lastSyncTime, setLastSyncTime] = useState<Date | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<LoadStatus>("loading");
  const started = useRef(false);
  const held = useRef(0);

  const load = useCallback(async () => {
    if (!address) return;
    started.current = true;
    setIsSyncing(true);
    setError(null);
    try {
      const reply: TransactionPage = await getTransactions(1, HISTORY_SIZE);
      const entries = listOf(reply).map(toHistoryEntry);
      held.current = entries.length;
      setTransactions(entries);
      setLastSyncTime(new Date());
      setStatus("loaded");
    } catch (failure) {
      setError(messageOf(failure, "获取失败"));
      setStatus("failed");
    } finally {
      setIsSyncing(false);
    }
  }, [address]);

  const refresh = useCallback(async () => {
    setIsLoading(true);
    try {
      await load();
    } finally {
      setIsLoading(false);
    }
  }, [load]);

  useEffect(() => {
    if (!address || (started.current && held.current > 0)) return;
    void load();
  }, [address, load]);

  return { transactions, status, isLoading, isSyncing, lastSyncTime, error, refresh, syncFromChain: refresh };
}
