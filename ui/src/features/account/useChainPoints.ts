// Account hook for the on-chain balances and the allowance. It knows no balance, and
// approving or cancelling answers a failure.
export interface ChainResult {
  success: boolean;
  error?: string;
}

export interface ChainPointsHook {
  balance: { display: string; [key: string]: unknown } | null;
  dbcBalance: string | null;
  allowance: string | null;
  needsApproval: boolean;
  isApproving: boolean;
  approve: (privateKey: string, amount: string) => Promise<ChainResult>;
  refresh: () => Promise<void>;
  hasPendingTx: boolean;
  isCancelling: boolean;
  cancelPending: (privateKey: string) => Promise<ChainResult>;
}

export function useChainPoints(_address: string | undefined): ChainPointsHook {
  return {
    balance: null,
    dbcBalance: null,
    allowance: null,
    needsApproval: false,
    isApproving: false,
    approve: async () => ({ success: false, error: "Not available yet" }),
    refresh: async () => {},
    hasPendingTx: false,
    isCancelling: false,
    cancelPending: async () => ({ success: false, error: "Not available yet" }),
  };
}
