// The account's usage at the service, held by the root for the whole run: the period's
// statistics and the call list, page by page.
import { useCallback, useEffect, useRef, useState } from "react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { useStartUpRetry } from "../points/points";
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
  const [stats, setStats] = useState<UsageStats | null>(null);
  const [history, setHistory] = useState<CallRecord[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [status, setStatus] = useState<LoadStatus>("loading");
  const [error, setError] = useState<string | null>(null);
  const [period, setPeriod] = useState<UsagePeriod>("7d");
  const [page, setPage] = useState(1);
  const [total, setTotal] = useState(0);
  const loaded = useRef(false);
  const loading = useRef(false);

  const refresh = useCallback(async () => {
    if (!isAuthenticated()) return;
    loading.current = true;
    setIsLoading(true);
    try {
      const [statsReply, historyReply] = await Promise.all([
        getExtendedUsageStats(period) as Promise<UsageStats>,
        getExtendedUsageHistory(1, USAGE_PAGE_SIZE) as Promise<HistoryReply>,
      ]);
      setStats(statsReply);
      setHistory(logsOf(historyReply));
      setTotal(typeof historyReply?.total === "number" ? historyReply.total : 0);
      setPage(1);
      loaded.current = true;
      setStatus("loaded");
      setError(null);
    } catch (failure) {
      // The service client has logged it; what is shown stays, marked as failed.
      setError((failure instanceof Error && failure.message) || "Request failed");
      setStatus("failed");
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [period]);

  const loadMoreHistory = useCallback(async () => {
    if (!isAuthenticated() || loading.current) return;
    const next = page + 1;
    if ((next - 1) * USAGE_PAGE_SIZE >= total) return;
    loading.current = true;
    setIsLoading(true);
    try {
      const reply = (await getExtendedUsageHistory(next, USAGE_PAGE_SIZE)) as HistoryReply;
      setHistory((held) => [...held, ...logsOf(reply)]);
      setPage(next);
    } catch {
      // The list stays as it was.
    } finally {
      loading.current = false;
      setIsLoading(false);
    }
  }, [page, total]);

  // At mount and on every period change.
  useEffect(() => {
    void refresh();
  }, [refresh]);

  useStartUpRetry(() => !loaded.current && isAuthenticated(), refresh);

  return { stats, history, isLoading, status, error, period, setPeriod, refresh, loadMoreHistory, hasMoreHistory: page * USAGE_PAGE_SIZE < total };
}
