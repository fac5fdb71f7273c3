import type { ChainResult } from "../useChainPoints";

export interface ApproveModalProps {
  isOpen: boolean;
  onClose: () => void;
  onApprove: (password: string, amount: string) => Promise<ChainResult>;
  currentAllowance: number;
  isApproving: boolean;
  triggeredByError: boolean;
  hasPendingTx: boolean;
  isCancelling: boolean;
  onCancelPending: (password: string) => Promise<ChainResult>;
}

// The allowance dialog; it never shows.
export function ApproveModal(_props: ApproveModalProps) {
  return null;
}
