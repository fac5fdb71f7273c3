// Account hook for the service balance and its transactions; it loads none.
export interface PointsBalance {
  points: number;
  [key: string]: unknown;
}

export interface PointsHook {
  points: PointsBalance | null;
  transactions: unknown[];
  isLoading: boolean;
  refresh: () => Promise<void>;
  loadMoreTransactions: () => Promise<void>;
  hasMoreTransactions: boolean;
}

export function usePoints(): PointsHook {
  return {
    points: null,
    transactions: [],
    isLoading: false,
    refresh: async () => {},
    loadMoreTransactions: async () => {},
    hasMoreTransactions: false,
  };
}
