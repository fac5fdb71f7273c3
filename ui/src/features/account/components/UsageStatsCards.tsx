import type { UsagePeriod, UsageStatsHook } from "../useUsageStats";

export interface UsageStatsCardsProps {
  stats: UsageStatsHook["stats"];
  period: UsagePeriod;
  onPeriodChange: (period: UsagePeriod) => void;
}

// Comes with the account issue.
export function UsageStatsCards(_props: UsageStatsCardsProps) {
  return null;
}
