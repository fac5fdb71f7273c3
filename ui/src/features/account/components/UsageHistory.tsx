export interface UsageHistoryProps {
  logs: unknown[];
  isLoading: boolean;
  onLoadMore: () => void;
  hasMore: boolean;
}

// The list of API calls; it draws nothing.
export function UsageHistory(_props: UsageHistoryProps) {
  return null;
}
