// The chain values of the loaded wallet: on-chain points, DBC, the allowance given to the
// spender, a stuck transaction; and the approval and cancellation that change them. The
// chain module is a chunk of its own, fetched when the hook first reads the chain.
import { errorText } from "../../../lib/errors/errorText";
import { useCallback, useEffect, useRef, useState } from "react";
import type { LoadStatus } from "../../../components/loadState/LoadFailure";
import { walletLog as log } from "../logs";
import { POINTS_CHANGED_EVENT, useRetryWhileFailed } from "../points/points";
import { apiBase, chainConfigured, pageSettings } from "../service/pageSettings";
import { getToken } from "../service/token";
import { sameAccount } from "../sameAccount";
import { currentAccount, currentAccountGeneration, isCurrentAccount, isSessionAccount, useAccountGeneration, useAccountState } from "../accountSession";
import { customFetch } from "../service/transport";
import type { ChainPointsBalance, ChainRead, ChainTxResult } from "./chain";

export const ENOUGH_ALLOWANCE = 10_000;
export const DEFAULT_APPROVAL = "10000";
const ZERO_DBC = "DBC 余额为 0，无法支付 Gas 费";
const BALANCE_FAILED = "获取余额失败";

const loadChain = () => import("./chain");

// What the service said of the spender: the configured `POINTS_SPENDER` it named (any case);
// "refused" when it answered without naming it (none, or another address); "failed" when it
// could not be asked or did not answer. Both are asked again every 30 s, as the chain's reads.
export type SpenderStatus = "loading" | "accepted" | "refused" | "failed";
export interface SpenderAnswer {
  status: Exclude<SpenderStatus, "loading">;
  spender: string | null;
}

export async function readServerWallet(): Promise<SpenderAnswer> {
  const token = getToken();
  if (!token) return { status: "failed", spender: null };
  try {
    const response = await customFetch(`${apiBase()}/points/server-wallet`, { headers: { Authorization: `Bearer ${token}` } });
    if (!response.ok) {
      log.warn(`Failed to fetch the server wallet: HTTP ${response.status}`);
      return { status: "failed", spender: null };
    }
    const answer = await response.json();
    const named = answer?.configured === true && typeof answer.server_wallet === "string" ? answer.server_wallet : "";
    const pinned = pageSettings().POINTS_SPENDER;
    if (named && sameAccount(named, pinned)) return { status: "accepted", spender: pinned };
    log.warn(named ? `Server wallet ${named} is not the configured spender` : "Server wallet not configured");
    return { status: "refused", spender: null };
  } catch (error) {
    log.warn("Failed to fetch the server wallet:", errorText(error));
    return { status: "failed", spender: null };
  }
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
  // What the service said of the spender (the allowance is read only for an accepted one).
  spenderStatus: SpenderStatus;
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
  const [value, setValue] = useAccountState<T>(initial);
  const [status, setStatus] = useAccountState<LoadStatus>("loading");
  const apply = useCallback((read: ChainRead<T>) => {
    if (!read.ok && read.notConfigured) return;
    if (read.ok) setValue(read.value);
    setStatus(read.ok ? "loaded" : "failed");
  }, [setValue, setStatus]);
  const reset = useCallback(() => {
    setValue(initial);
    setStatus("loading");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { value, status, apply, reset };
}

// The spender of the account signed in: asked of the service until it names the accepted
// one, which is then kept for that account.
function useSpender() {
  const [answer, setAnswer] = useAccountState<SpenderAnswer | null>(null);
  const kept = useRef<{ generation: number; spender: string } | null>(null);
  const learnSpender = useCallback(async (): Promise<string | null> => {
    const asked = currentAccountGeneration();
    if (kept.current?.generation === asked) return kept.current.spender;
    const found = await readServerWallet();
    if (!isCurrentAccount(asked)) return null;
    if (found.spender) kept.current = { generation: asked, spender: found.spender };
    setAnswer(found);
    return found.spender;
  }, [setAnswer]);
  return { serverWallet: answer?.spender ?? null, spenderStatus: (answer?.status ?? "loading") as SpenderStatus, learnSpender };
}

// The reads: the spender once known, then balance, DBC, a stuck transaction and the
// allowance, at mount, at every change of the account signed in, when the spender becomes
// known, on "points-changed" and, while a read (the spender's too) failed, every 30 s (as the
// service's balance); while the service names no spender this panel accepts, the spender alone
// is asked again every 30 s. A read begun for one account is never shown under another.
function useChainReads(address: string | undefined) {
  const generation = useAccountGeneration();
  const balance = useChainValue<ChainPointsBalance | null>(null);
  const dbcBalance = useChainValue("0");
  const allowance = useChainValue<string | null>(null);
  const { serverWallet, spenderStatus, learnSpender } = useSpender();
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useAccountState<string | null>(null);
  const [hasPendingTx, setHasPendingTx] = useAccountState(false);
  // The DBC balance as the approval's check sees it: "0" before the first read, null while
  // the latest read failed on every node (not known to be zero).
  const dbc = useRef<{ generation: number; value: string | null }>({ generation: 0, value: "0" });

  const { apply: applyBalance, reset: resetBalance } = balance;
  const { apply: applyDbc, reset: resetDbc } = dbcBalance;
  const { apply: applyAllowance, reset: resetAllowance } = allowance;
  const refresh = useCallback(async () => {
    const asked = currentAccountGeneration();
    // The account changed and the wallet's address has not followed yet (the store's change
    // may be drawn before the wallet hook's): the read follows with the address.
    if (address && currentAccount().address !== null && !isSessionAccount(address)) return;
    if (!address) {
      resetBalance();
      resetDbc();
      resetAllowance();
      dbc.current = { generation: asked, value: "0" };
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
      if (!isCurrentAccount(asked)) return;
      applyBalance(points);
      if (coin.ok) dbc.current = { generation: asked, value: coin.value };
      else if (!coin.notConfigured) dbc.current = { generation: asked, value: null };
      applyDbc(coin);
      setHasPendingTx(pending.hasPending);
      if (allowed !== null) applyAllowance(allowed);
    } catch (failure) {
      if (isCurrentAccount(asked)) setError((failure instanceof Error && failure.message) || BALANCE_FAILED);
    } finally {
      setIsLoading(false);
    }
  }, [address, learnSpender, applyBalance, applyDbc, applyAllowance, resetBalance, resetDbc, resetAllowance, setError, setHasPendingTx]);

  // The spender matters only to a configured chain: without one it is not asked by the clock.
  const spenderRetried = chainConfigured();
  const anyFailed = [balance.status, dbcBalance.status, allowance.status].includes("failed");
  useRetryWhileFailed(anyFailed || (spenderRetried && spenderStatus === "failed"), refresh);
  // A refused spender is only asked again: once the service names the accepted one, the
  // change of the spender reads the allowance.
  useRetryWhileFailed(spenderRetried && spenderStatus === "refused", learnSpender);
  useEffect(() => {
    void refresh();
  }, [refresh, serverWallet, generation]);
  useEffect(() => {
    const onChanged = () => void refresh();
    window.addEventListener(POINTS_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(POINTS_CHANGED_EVENT, onChanged);
  }, [refresh]);

  // The DBC balance the approval's check may use: only the current account's.
  const knownDbc = useCallback(() => (dbc.current.generation === currentAccountGeneration() ? dbc.current.value : "0"), []);
  return { balance, dbcBalance, allowance, serverWallet, spenderStatus, isLoading, error, hasPendingTx, knownDbc, learnSpender, refresh };
}

type ChainReads = ReturnType<typeof useChainReads>;

// The two transactions; each reads the chain again when it succeeded.
function useChainWrites({ knownDbc, learnSpender, refresh }: ChainReads) {
  const [isApproving, setIsApproving] = useState(false);
  const [isCancelling, setIsCancelling] = useState(false);

  const approve = useCallback(
    async (privateKey: string, amount: string = DEFAULT_APPROVAL): Promise<ChainTxResult> => {
      const chain = await loadChain();
      const known = await learnSpender();
      if (!known) return { success: false, error: chain.CHAIN_TEXTS.spenderNotConfigured };
      // Only a zero a node sent: an unread balance is left to the node's own check.
      const dbc = knownDbc();
      if (dbc !== null && Number(dbc) === 0) return { success: false, error: ZERO_DBC };
      setIsApproving(true);
      try {
        const result = await chain.approvePoints(privateKey, known, amount);
        if (result.success) await refresh();
        return result;
      } finally {
        setIsApproving(false);
      }
    },
    [knownDbc, learnSpender, refresh],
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
  const { balance, dbcBalance, allowance, isLoading, error, refresh, serverWallet, spenderStatus, hasPendingTx } = reads;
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
    spenderStatus,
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
