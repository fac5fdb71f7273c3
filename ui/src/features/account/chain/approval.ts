// The root's two handlers behind the approval dialog: authorising the spender and cancelling
// a stuck transaction, each after unlocking the wallet key with the password typed in the
// dialog. The key is handed down and not kept. The stored key is the one every tab of the
// page shares: a key that is not the account this page shows (another tab changed the
// account meanwhile) signs nothing.
import { useTranslations } from "../../../i18n";
import { isSessionAccount } from "../accountSession";
import { addressOfKey } from "../wallet";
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
// Whether an opened key is the shown account's; the refusal's text when it is not.
interface ShownAccount {
  holdsKey: (privateKey: string) => Promise<boolean>;
  changedText: string;
}
type Chain = Pick<ChainPointsHook, "balance" | "balanceStatus" | "dbcBalance" | "dbcStatus" | "approve" | "refresh" | "cancelPending">;

// Checks in order: points bought (not needed to revoke), DBC for gas, the password. A
// balance whose latest read failed on every node is not known to be zero: its check is
// left to the node's own (approvePoints asks the node for the DBC balance).
export function approvalHandlers(unlock: Unlock, chain: Chain, approveFailed: string, shown: ShownAccount): Approval {
  // The key of the shown account, or the refusal to answer.
  const keyFor = async (password: string): Promise<{ key: string } | ChainTxResult> => {
    const key = await unlock(password);
    if (!key) return { success: false, error: APPROVAL_TEXTS.wrongPassword };
    if (!(await shown.holdsKey(key))) return { success: false, error: shown.changedText };
    return { key };
  };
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
        const opened = await keyFor(password);
        if (!("key" in opened)) return opened;
        const result = await chain.approve(opened.key, amount);
        if (result.success) await chain.refresh();
        return result;
      } catch {
        return { success: false, error: approveFailed };
      }
    },
    onCancelPending: async (password) => {
      try {
        const opened = await keyFor(password);
        if (!("key" in opened)) return opened;
        return await chain.cancelPending(opened.key);
      } catch {
        return { success: false, error: APPROVAL_TEXTS.cancelFailed };
      }
    },
  };
}

// `shownAddress`: the account whose balances and allowance the page shows. Its key must be
// the one opened, and it must still be the account signed in.
export function useApproval(wallet: { unlockPrivateKey: Unlock }, chain: Chain, shownAddress: string | undefined): Approval {
  const t = useTranslations();
  const holdsKey = async (privateKey: string) => {
    if (!shownAddress || !isSessionAccount(shownAddress)) return false;
    return isSessionAccount(await addressOfKey(privateKey));
  };
  return approvalHandlers(wallet.unlockPrivateKey, chain, t.approve?.approveFailed || "Authorization failed", {
    holdsKey,
    changedText: t.approve.accountChanged,
  });
}
