// The chain values of the loaded wallet: on-chain points, DBC, the allowance given to the
// spender, a stuck transaction; and the approval and cancellation that change them. The
// chain module is a chunk of its own, fetched when the hook first reads the chain.
import { useCallback, useEffect, useRef, useState } from "react";
import { walletLog as log } from "../logs";
import { POINTS_CHANGED_EVENT } from "../points/points";
import { apiBase, pageSettings } from "../service/pageSettings";
import { getToken } from "../service/token";
import { customFetch } from "../service/transport";
import type { ChainPointsBalance, ChainTxResult } from "./chain";

export const ENOUGH_ALLOWANCE = 10_000;
export const DEFAULT_APPROVAL = "10000";
const ZERO_DBC = "DBC 余额为 0，无法支付 Gas 费";
const BALANCE_FAILED = "获取余额失败";

const loadChain = () => import("./chain");

// The spender the service names, accepted only when it is the configured `POINTS_SPENDER`
// (any case); anything else (no token, a failure, another address) is none.
export async function fetchServerWallet(): Promise<string | null> {
  const token = getToken();
  if (!token) return null;
  try {
    const response = await customFetch(`${apiBase()}/points/server-wallet`, { headers: { Authorization: `Bearer ${token}` } });
    const answer = response.ok ? await response.json() : null;
    const named = answer?.configured === true && typeof answer.server_wallet === "string" ? answer.server_wallet : "";
    const pinned = pageSettings().POINTS_SPENDER;
    if (named && (await loadChain()).sameAddress(named, pinned)) return pinned;
    log.warn(named ? `Server wallet ${named} is not the configured spender` : "Server wallet not configured");
  } catch (error) {
    log.warn("Failed to fetch the server wallet:", error instanceof Error ? error.message : String(error));
  }
  return null;
}

export interface ChainPointsHook {
  balance: ChainPointsBalance | null;
  dbcBalance: string;
  isLoading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
  allowance: string;
  serverWallet: string | null;
  needsApproval: boolean;
  isApproving: boolean;
  approve: (privateKey: string, amount?: string) => Promise<ChainTxResult>;
  hasPendingTx: boolean;
  isCancelling: boolean;
  cancelPending: (privateKey: string) => Promise<ChainTxResult>;
}

// The reads: the spender once known, then balance, DBC, a stuck transaction and the
// allowance, at mount, when the spender becomes known and on "points-changed".
function useChainReads(address: string | undefined) {
  const [balance, setBalance] = useState<ChainPointsBalance | null>(null);
  const [dbcBalance, setDbcBalance] = useState("0");
  const [allowance, setAllowance] = useState("0");
  const [serverWallet, setServerWallet] = useState<string | null>(null);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hasPendingTx, setHasPendingTx] = useState(false);
  const spender = useRef<string | null>(null);
  const dbc = useRef("0");

  const learnSpender = useCallback(async () => {
    if (!spender.current) {
      spender.current = await fetchServerWallet();
      if (spender.current) setServerWallet(spender.current);
    }
    return spender.current;
  }, []);

  const refresh = useCallback(async () => {
    if (!address) {
      setBalance(null);
      setDbcBalance("0");
      setAllowance("0");
      return;
    }
    setIsLoading(true);
    setError(null);
    try {
      const chain = await loadChain();
      const known = await learnSpender();
      const [points, coin, pending, allowed] = await Promise.all([
        chain.getChainPointsBalance(address),
        chain.getDBCBalance(address),
        chain.checkPendingTransactions(address),
        known ? chain.getAllowance(address, known) : Promise.resolve(null),
      ]);
      setBalance(points);
      dbc.current = coin;
      setDbcBalance(coin);
      setHasPendingTx(pending.hasPending);
      if (allowed !== null) setAllowance(allowed);
    } catch (failure) {
      setError((failure instanceof Error && failure.message) || BALANCE_FAILED);
    } finally {
      setIsLoading(false);
    }
  }, [address, learnSpender]);

  useEffect(() => {
    void refresh();
  }, [refresh, serverWallet]);
  useEffect(() => {
    const onChanged = () => void refresh();
    window.addEventListener(POINTS_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(POINTS_CHANGED_EVENT, onChanged);
  }, [refresh]);

  return { balance, dbcBalance, allowance, serverWallet, isLoading, error, hasPendingTx, dbc, learnSpender, refresh };
}

type ChainReads = ReturnType<typeof useChainReads>;

// The two transactions; each reads the chain again when it succeeded.
function useChainWrites({ dbc, learnSpender, refresh }: ChainReads) {
  const [isApproving, setIsApproving] = useState(false);
  const [isCancelling, setIsCancelling] = useState(false);

  const approve = useCallback(
    async (privateKey: string, amount: string = DEFAULT_APPROVAL): Promise<ChainTxResult> => {
      const chain = await loadChain();
      const known = await learnSpender();
      if (!known) return { success: false, error: chain.CHAIN_TEXTS.spenderNotConfigured };
      if (Number(dbc.current) === 0) return { success: false, error: ZERO_DBC };
      setIsApproving(true);
      try {
        const result = await chain.approvePoints(privateKey, known, amount);
        if (result.success) await refresh();
        return result;
      } finally {
        setIsApproving(false);
      }
    },
    [dbc, learnSpender, refresh],
  );

  const cancelPending = useCallback(
    async (privateKey: string): Promise<ChainTxResult> => {
      setIsCancelling(true);
      try {
        const result = await (await loadChain()).cancelPendingTransaction(privateKey);
        if (result.success) await refresh();
        return result;
      } finally {
        setIsCancelling(false);
      }
    },
    [refresh],
  );

  return { isApproving, approve, isCancelling, cancelPending };
}

export function useChainPoints(address: string | undefined): ChainPointsHook {
  const reads = useChainReads(address);
  const writes = useChainWrites(reads);
  const { balance, dbcBalance, isLoading, error, refresh, allowance, serverWallet, hasPendingTx } = reads;
  return {
    balance,
    dbcBalance,
    isLoading,
    error,
    refresh,
    allowance,
    serverWallet,
    needsApproval: serverWallet !== null && Number(allowance) < ENOUGH_ALLOWANCE,
    isApproving: writes.isApproving,
    approve: writes.approve,
    hasPendingTx,
    isCancelling: writes.isCancelling,
    cancelPending: writes.cancelPending,
  };
}
