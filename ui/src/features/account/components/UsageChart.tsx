export interface UsageChartProps {
  data: unknown[];
  height?: number;
}

// The usage chart; it draws nothing.
export function UsageChart(_props: UsageChartProps) {
  return null;
}
