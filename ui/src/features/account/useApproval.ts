// Authorising the service to deduct points on chain, and cancelling a stuck authorisation,
// each after unlocking the account key with the wallet password.
import { useTranslations } from "../../i18n";
import type { ChainPointsHook, ChainResult } from "./useChainPoints";
import type { WalletHook } from "./useWallet";

// The product's texts for these refusals: shown in Chinese in every language.
const REFUSALS = {
  buyPointsFirst: "请先购买积分",
  notEnoughGas: "DBC Gas 不足，购买积分时会赠送 Gas，请再次购买积分",
  wrongPassword: "密码错误",
  cancelFailed: "取消失败",
};

export interface Approval {
  onApprove: (password: string, amount: string) => Promise<ChainResult>;
  onCancelPending: (password: string) => Promise<ChainResult>;
}

export function useApproval(wallet: WalletHook, chain: ChainPointsHook): Approval {
  const t = useTranslations();
  return {
    onApprove: async (password, amount) => {
      try {
        if (!chain.balance || Number(chain.balance.display) === 0) return { success: false, error: REFUSALS.buyPointsFirst };
        if (!chain.dbcBalance || Number(chain.dbcBalance) === 0) return { success: false, error: REFUSALS.notEnoughGas };
        const key = await wallet.unlockPrivateKey(password);
        if (!key) return { success: false, error: REFUSALS.wrongPassword };
        const result = await chain.approve(key, amount);
        if (result.success) await chain.refresh();
        return result;
      } catch {
        return { success: false, error: t.approve.approveFailed };
      }
    },
    onCancelPending: async (password) => {
      try {
        const key = await wallet.unlockPrivateKey(password);
        if (!key) return { success: false, error: REFUSALS.wrongPassword };
        return await chain.cancelPending(key);
      } catch {
        return { success: false, error: REFUSALS.cancelFailed };
      }
    },
  };
}
