export interface UsageHistoryProps {
  logs: unknown[];
  isLoading: boolean;
  onLoadMore: () => void;
  hasMore: boolean;
}

// Comes with the account issue.
export function UsageHistory(_props: UsageHistoryProps) {
  return null;
}
