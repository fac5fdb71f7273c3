import type { UsagePeriod, UsageStatsHook } from "../useUsageStats";

export interface UsageStatsCardsProps {
  stats: UsageStatsHook["stats"];
  period: UsagePeriod;
  onPeriodChange: (period: UsagePeriod) => void;
}

// The usage totals; they draw nothing.
export function UsageStatsCards(_props: UsageStatsCardsProps) {
  return null;
}
