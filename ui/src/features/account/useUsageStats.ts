// Account hook for the usage statistics; it loads none.
export type UsagePeriod = "7d" | "30d" | "all";

export interface UsageStatsHook {
  stats: { daily_stats: unknown[]; [key: string]: unknown } | null;
  history: unknown[];
  isLoading: boolean;
  period: UsagePeriod;
  setPeriod: (period: UsagePeriod) => void;
  loadMoreHistory: () => Promise<void>;
  hasMoreHistory: boolean;
}

export function useUsageStats(): UsageStatsHook {
  return {
    stats: null,
    history: [],
    isLoading: false,
    period: "7d",
    setPeriod: () => {},
    loadMoreHistory: async () => {},
    hasMoreHistory: false,
  };
}
