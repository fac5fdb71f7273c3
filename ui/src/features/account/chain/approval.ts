// The root's two handlers behind the approval dialog: authorising the spender and cancelling
// a stuck transaction, each after unlocking the wallet key with the password typed in the
// dialog. The key is handed down and not kept.
import { useTranslations } from "../../../i18n";
import type { ChainTxResult } from "./chain";
import type { ChainPointsHook } from "./useChainPoints";

// The product's texts for these refusals (shown in Chinese in every language).
export const APPROVAL_TEXTS = {
  buyPointsFirst: "请先购买积分",
  notEnoughGas: "DBC Gas 不足，购买积分时会赠送 Gas，请再次购买积分",
  wrongPassword: "密码错误",
  cancelFailed: "取消失败",
} as const;

export interface Approval {
  onApprove: (password: string, amount: string) => Promise<ChainTxResult>;
  onCancelPending: (password: string) => Promise<ChainTxResult>;
}

type Unlock = (password: string) => Promise<string | null>;
type Chain = Pick<ChainPointsHook, "balance" | "balanceStatus" | "dbcBalance" | "dbcStatus" | "approve" | "refresh" | "cancelPending">;

// Checks in order: points bought (not needed to revoke), DBC for gas, the password. A
// balance whose latest read failed on every node is not known to be zero: its check is
// left to the node's own (approvePoints asks the node for the DBC balance).
export function approvalHandlers(unlock: Unlock, chain: Chain, approveFailed: string): Approval {
  return {
    onApprove: async (password, amount) => {
      try {
        const revoking = amount === "0";
        const pointsUnread = chain.balanceStatus === "failed";
        if (!revoking && !pointsUnread && (!chain.balance || Number(chain.balance.display) === 0)) {
          return { success: false, error: APPROVAL_TEXTS.buyPointsFirst };
        }
        const dbcUnread = chain.dbcStatus === "failed";
        if (!dbcUnread && (!chain.dbcBalance || Number(chain.dbcBalance) === 0)) {
          return { success: false, error: APPROVAL_TEXTS.notEnoughGas };
        }
        const key = await unlock(password);
        if (!key) return { success: false, error: APPROVAL_TEXTS.wrongPassword };
        const result = await chain.approve(key, amount);
        if (result.success) await chain.refresh();
        return result;
      } catch {
        return { success: false, error: approveFailed };
      }
    },
    onCancelPending: async (password) => {
      try {
        const key = await unlock(password);
        if (!key) return { success: false, error: APPROVAL_TEXTS.wrongPassword };
        return await chain.cancelPending(key);
      } catch {
        return { success: false, error: APPROVAL_TEXTS.cancelFailed };
      }
    },
  };
}

export function useApproval(wallet: { unlockPrivateKey: Unlock }, chain: Chain): Approval {
  const t = useTranslations();
  return approvalHandlers(wallet.unlockPrivateKey, chain, t.approve?.approveFailed || "Authorization failed");
}
