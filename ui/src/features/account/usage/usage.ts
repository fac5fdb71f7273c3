// The account's usage at the service, held by the root for the whole run: the period's
// statistics and the call list, page by page. It follows the account signed in
// (accountSession.ts): loaded when it changes, nothing of an earlier one shown.
import { useCallback, useEffect, useRef, useState } from "react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { currentAccountGeneration, isCurrentAccount, useAccountGeneration, useAccountState } from "../accountSession";
import { useRetryWhileFailed } from "../points/points";
import { getExtendedUsageHistory, getExtendedUsageStats } from "../service/api";
import { isAuthenticated } from "../service/token";

export type UsagePeriod = "7d" | "30d" | "all";
export const USAGE_PAGE_SIZE = 20;

export interface DayRecord {
  date: string;
  input_tokens: number;
  output_tokens: number;
  thinking_tokens: number;
  points_cost: number;
}
export interface ModelRecord {
  provider: string;
  model: string;
  request_count: number;
  total_points: number;
}
export interface TaskTypeRecord {
  task_type: string;
  request_count: number;
  total_points: number;
}
export interface UsageStats {
  total_requests: number;
  total_tokens: number;
  total_points: number;
  daily_stats?: DayRecord[];
  top_models?: ModelRecord[];
  task_type_stats?: TaskTypeRecord[];
}
export interface CallRecord {
  id: string | number;
  task_type: string;
  success: boolean;
  created_at: string;
  provider: string;
  model: string;
  response_time: number;
  request_summary?: string;
  input_tokens: number;
  output_tokens: number;
  thinking_tokens: number;
  image_count: number;
  video_seconds: number;
  points_cost: number;
  error_message?: string;
}
interface HistoryReply {
  logs?: CallRecord[];
  total?: number;
}

export interface UsageStatsHook {
  // The last answers the service gave; null and empty until they arrived.
  stats: UsageStats | null;
  history: CallRecord[];
  isLoading: boolean;
  // "failed" while the latest refresh failed, its reason in `error`.
  status: LoadStatus;
  error: string | null;
  period: UsagePeriod;
  setPeriod: (period: UsagePeriod) => void;
  refresh: () => Promise<void>;
  loadMoreHistory: () => Promise<void>;
  hasMoreHistory: boolean;
}

const logsOf = (reply: HistoryReply | null | undefined) => (Array.isArray(reply?.logs) ? reply!.logs : []);

export function useUsageStats(): UsageStatsHook {
  const generation = useAccountGeneration();
  const [stats, setStats] = useAccountState<UsageStats | null>(null);
  const [history, setHistory] = useAccountState<CallRecord[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [status, setStatus] = useAccountState<LoadStatus>("loading");
  const [error, setError] = useAccountState<string | null>(null);
  const [period, setPeriod] = useState<UsagePeriod>("7d");
  const [page, setPage] = useAccountState(1);
  const [total, setTotal] = useAccountState(0);
  const loading = useRef(false);

  const refresh = useCallback(async () => {
    if (!isAuthenticated()) return;
    const asked = currentAccountGeneration();
    loading.current = true;
    setIsLoading(true);
    try {
      const [statsReply, historyReply] = await Promise.all([
        getExtendedUsageStats(period) as Promise<UsageStats>,
        getExtendedUsageHistory(1, USAGE_PAGE_SIZE) as Promise<HistoryReply>,
      ]);
      if (!isCurrentAccount(asked)) return;
      setStats(statsReply);
      setHistory(logsOf(historyReply));
      setTotal(typeof historyReply?.total === "number" ? historyReply.total : 0);
      setPage(1);
      setStatus("loaded");
      setError(null);
    } catch (failure) {
      if (!isCurrentAccount(asked)) return;
      // The service client has logged it; what is shown stays, marked as failed.
      setError((failure instanceof Error && failure.message) || "Request failed");
      setStatus("failed");
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [period, setError, setHistory, setPage, setStats, setStatus, setTotal]);

  const loadMoreHistory = useCallback(async () => {
    if (!isAuthenticated() || loading.current) return;
    const next = page + 1;
    if ((next - 1) * USAGE_PAGE_SIZE >= total) return;
    const asked = currentAccountGeneration();
    loading.current = true;
    setIsLoading(true);
    try {
      const reply = (await getExtendedUsageHistory(next, USAGE_PAGE_SIZE)) as HistoryReply;
      if (!isCurrentAccount(asked)) return;
      setHistory((held) => [...held, ...logsOf(reply)]);
      setPage(next);
    } catch {
      // The list stays as it was.
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [page, total, setHistory, setPage]);

  // At mount, on every period change and at every change of the account signed in.
  useEffect(() => {
    void refresh();
  }, [refresh, generation]);
  // While the latest fetch failed, as the other account reads.
  useRetryWhileFailed(status === "failed", refresh);

  return { stats, history, isLoading, status, error, period, setPeriod, refresh, loadMoreHistory, hasMoreHistory: page * USAGE_PAGE_SIZE < total };
}
