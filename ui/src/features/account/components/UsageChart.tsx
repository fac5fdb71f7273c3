export interface UsageChartProps {
  data: unknown[];
  height?: number;
}

// Comes with the account issue.
export function UsageChart(_props: UsageChartProps) {
  return null;
}
