// The chain values of the loaded wallet: on-chain points, DBC, the allowance given to the
// spender, a stuck transaction; and the approval and cancellation that change them. The
// chain module is a chunk of its own, fetched when the hook first reads the chain.
import { useCallback, useEffect, useRef, useState } from "react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { walletLog as log } from "../logs";
import { POINTS_CHANGED_EVENT, useRetryWhileFailed } from "../points/points";
import { apiBase, pageSettings } from "../service/pageSettings";
import { getToken } from "../service/token";
import { customFetch } from "../service/transport";
import type { ChainPointsBalance, ChainRead, ChainTxResult } from "./chain";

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

// Each read's value is the last one a node sent (null, or "0" for the DBC balance, until one
// came); its status says whether the latest read brought it ("loaded"), none has answered
// yet ("loading") or the latest failed on every node ("failed": the value, if any, is stale).
export interface ChainPointsHook {
  balance: ChainPointsBalance | null;
  balanceStatus: LoadStatus;
  dbcBalance: string;
  dbcStatus: LoadStatus;
  isLoading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
  allowance: string | null;
  allowanceStatus: LoadStatus;
  serverWallet: string | null;
  needsApproval: boolean;
  isApproving: boolean;
  approve: (privateKey: string, amount?: string) => Promise<ChainTxResult>;
  hasPendingTx: boolean;
  isCancelling: boolean;
  cancelPending: (privateKey: string) => Promise<ChainTxResult>;
}

// One read's value and status: a failed read keeps the last value and says it failed; on a
// chain that is not configured nothing was read, so nothing changes.
function useChainValue<T>(initial: T) {
  const [value, setValue] = useState<T>(initial);
  const [status, setStatus] = useState<LoadStatus>("loading");
  const apply = useCallback((read: ChainRead<T>) => {
    if (!read.ok && read.notConfigured) return;
    if (read.ok) setValue(read.value);
    setStatus(read.ok ? "loaded" : "failed");
  }, []);
  const reset = useCallback(() => {
    setValue(initial);
    setStatus("loading");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { value, status, apply, reset };
}

// The reads: the spender once known, then balance, DBC, a stuck transaction and the
// allowance, at mount, when the spender becomes known, on "points-changed" and, while a
// read failed on every node, every 30 s (as the service's balance).
function useChainReads(address: string | undefined) {
  const balance = useChainValue<ChainPointsBalance | null>(null);
  const dbcBalance = useChainValue("0");
  const allowance = useChainValue<string | null>(null);
  const [serverWallet, setServerWallet] = useState<string | null>(null);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hasPendingTx, setHasPendingTx] = useState(false);
  const spender = useRef<string | null>(null);
  // The DBC balance as the approval's check sees it: "0" before the first read, null while
  // the latest read failed on every node (not known to be zero).
  const dbc = useRef<string | null>("0");

  const learnSpender = useCallback(async () => {
    if (!spender.current) {
      spender.current = await fetchServerWallet();
      if (spender.current) setServerWallet(spender.current);
    }
    return spender.current;
  }, []);

  const { apply: applyBalance, reset: resetBalance } = balance;
  const { apply: applyDbc, reset: resetDbc } = dbcBalance;
  const { apply: applyAllowance, reset: resetAllowance } = allowance;
  const refresh = useCallback(async () => {
    if (!address) {
      resetBalance();
      resetDbc();
      resetAllowance();
      dbc.current = "0";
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
      applyBalance(points);
      if (coin.ok) dbc.current = coin.value;
      else if (!coin.notConfigured) dbc.current = null;
      applyDbc(coin);
      setHasPendingTx(pending.hasPending);
      if (allowed !== null) applyAllowance(allowed);
    } catch (failure) {
      setError((failure instanceof Error && failure.message) || BALANCE_FAILED);
    } finally {
      setIsLoading(false);
    }
  }, [address, learnSpender, applyBalance, applyDbc, applyAllowance, resetBalance, resetDbc, resetAllowance]);

  const anyFailed = [balance.status, dbcBalance.status, allowance.status].includes("failed");
  useRetryWhileFailed(anyFailed, refresh);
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
      // Only a zero a node sent: an unread balance is left to the node's own check.
      if (dbc.current !== null && Number(dbc.current) === 0) return { success: false, error: ZERO_DBC };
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
  const { balance, dbcBalance, allowance, isLoading, error, refresh, serverWallet, hasPendingTx } = reads;
  return {
    balance: balance.value,
    balanceStatus: balance.status,
    dbcBalance: dbcBalance.value,
    dbcStatus: dbcBalance.status,
    isLoading,
    error,
    refresh,
    allowance: allowance.value,
    allowanceStatus: allowance.status,
    serverWallet,
    // Only on an allowance the latest read brought: never on one that could not be read.
    needsApproval:
      serverWallet !== null && allowance.status === "loaded" && allowance.value !== null && Number(allowance.value) < ENOUGH_ALLOWANCE,
    isApproving: writes.isApproving,
    approve: writes.approve,
    hasPendingTx,
    isCancelling: writes.isCancelling,
    cancelPending: writes.cancelPending,
  };
}
