// The points chain: the reads (token balance, DBC balance, allowance, pending transactions)
// and the two transactions (approving the spender, cancelling a stuck transaction), each
// across the nodes of `CHAIN_RPC_NODES` with the failover of rpcNodes.ts. Reads never
// reject: a read that no node answered says so in its value (`ChainRead`), never as a zero
// nobody sent; the transactions answer a `ChainTxResult`.
import {
  ReceiptTimeout, formatUnits, rawAmount, wholeText, type ChainNode, type ConnectNode, type SentTransaction,
} from "./chainNode";
import { errorText } from "../../../lib/errors/errorText";
import { walletLog as log } from "../logs";
import { sameAccount } from "../sameAccount";
import { millisecondsSetting, pageSettings } from "../service/pageSettings";
import {
  cancellationGasPrice, insufficientFunds, pendingOf, rpcNodes, stopsApproval, stopsCancellation, withRpcFallback, type NodeClock,
} from "./rpcNodes";
import { loadWalletLib } from "../walletLibLoader";

export interface ChainPointsBalance {
  balance: string;
  formatted: string;
  display: string;
}
// A read's outcome: the value a node gave, or why none did: no node answered, or no chain
// is configured (`notConfigured`: nothing was asked, so nothing failed either).
export type ChainRead<T> = { ok: true; value: T } | { ok: false; error: string; notConfigured?: true };
export interface PendingTxStatus {
  hasPending: boolean;
  pendingCount: number;
}
export interface ChainTxResult {
  success: boolean;
  hash?: string;
  blockNumber?: number;
  error?: string;
  // "receipt-timeout": sent, but no receipt within the wait; the dialog names the pending state.
  code?: "receipt-timeout";
}

// The product's texts for the chain's results (shown in Chinese in every language).
export const CHAIN_TEXTS = {
  noSpender: "服务端钱包地址为空",
  spenderNotConfigured: "服务端钱包未配置",
  zeroDbcOnNode: "DBC 余额为 0，无法支付 Gas 费。请先获取一些 DBC。",
  insufficientFunds: "DBC 余额不足，无法支付 Gas 费",
  alreadyKnown: "该授权交易已提交过，请刷新页面查看当前授权额度",
  nonceConflict: "交易冲突，请稍后重试",
  pendingReplacement: "有待处理的交易，请等待完成后重试",
  approveFailed: "授权失败",
  nothingPending: "没有待处理的交易需要取消",
  replacementTooCheap: "Gas 费用不足以替换，请稍后重试",
  cancelFailed: "取消交易失败",
} as const;
// English, as the dialog's `approve.pendingTxWarning`; the dialog shows its own translation.
export const RECEIPT_TIMEOUT_TEXT = "Pending transaction detected! If not confirmed for a long time, you can cancel and resubmit.";

export interface ChainDeps {
  connect: ConnectNode;
  nodes: () => string[];
  clock?: NodeClock;
  // How long an approval or cancellation waits for its receipt.
  receiptWaitMs: number;
}

export const CHAIN_TIMINGS = { receiptWaitMs: 5 * 60_000, nodeRequestMs: 15_000 };

// The setting `CHAIN_RECEIPT_WAIT_MS`: a positive whole number of milliseconds, else the default.
export function receiptWaitSetting(value: string): number {
  return millisecondsSetting(value, CHAIN_TIMINGS.receiptWaitMs);
}

const defaultDeps = (): ChainDeps => ({
  connect: async (url, chainId) => (await loadWalletLib()).connectChainNode(url, chainId, CHAIN_TIMINGS.nodeRequestMs),
  nodes: rpcNodes,
  receiptWaitMs: receiptWaitSetting(pageSettings().CHAIN_RECEIPT_WAIT_MS),
});
let deps: ChainDeps = defaultDeps();

// Points the module at other nodes (tests); null restores the real ones.
export function setChainDeps(given: Partial<ChainDeps> | null): void {
  deps = given ? { ...defaultDeps(), ...given } : defaultDeps();
}

const pinnedChainId = (): bigint | null => (/^\d+$/.test(pageSettings().CHAIN_ID) ? BigInt(pageSettings().CHAIN_ID) : null);
const token = () => pageSettings().POINT_TOKEN_ADDRESS;

// Runs `work` on a fresh client of each node in turn until one answers.
async function onNodes<T>(work: (node: ChainNode) => Promise<T>, stop?: (error: unknown) => boolean): Promise<T> {
  return withRpcFallback(
    async (url) => {
      const node = await deps.connect(url, pinnedChainId() ?? 1n);
      try {
        return await work(node);
      } finally {
        node.close();
      }
    },
    { nodes: deps.nodes(), clock: deps.clock, stop },
  );
}

export const CHAIN_NOT_CONFIGURED = "The points chain is not configured";

async function read<T>(what: string, work: (node: ChainNode) => Promise<T>): Promise<ChainRead<T>> {
  if (deps.nodes().length === 0 || !token()) return { ok: false, error: CHAIN_NOT_CONFIGURED, notConfigured: true };
  try {
    return { ok: true, value: await onNodes(work) };
  } catch (error) {
    log.error(`Failed to read ${what}:`, errorText(error));
    return { ok: false, error: errorText(error) || `Failed to read ${what}` };
  }
}

export function getChainPointsBalance(address: string): Promise<ChainRead<ChainPointsBalance>> {
  return read("the chain points balance", async (node) => {
    const raw = await node.tokenBalance(token(), address);
    const formatted = formatUnits(raw);
    return { balance: raw.toString(), formatted, display: wholeText(formatted) };
  });
}

export function getDBCBalance(address: string): Promise<ChainRead<string>> {
  return read("the DBC balance", async (node) => formatUnits(await node.coinBalance(address)));
}

export function getAllowance(owner: string, spender: string): Promise<ChainRead<string>> {
  return read("the allowance", async (node) => wholeText(formatUnits(await node.tokenAllowance(token(), owner, spender))));
}

// A failed read counts as nothing pending: this only highlights the stuck-transaction box.
export async function checkPendingTransactions(address: string): Promise<PendingTxStatus> {
  const pending = await read("the pending transactions", async (node) => {
    const [latest, pending] = await Promise.all([node.transactionCount(address, "latest"), node.transactionCount(address, "pending")]);
    return pendingOf(latest, pending);
  });
  return pending.ok ? pending.value : { hasPending: false, pendingCount: 0 };
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

export function approvalErrorText(error: unknown): string {
  const message = messageOf(error);
  if (insufficientFunds(error)) return CHAIN_TEXTS.insufficientFunds;
  if (message.includes("already known")) return CHAIN_TEXTS.alreadyKnown;
  if (message.includes("nonce")) return CHAIN_TEXTS.nonceConflict;
  if (message.includes("replacement fee too low")) return CHAIN_TEXTS.pendingReplacement;
  return message || CHAIN_TEXTS.approveFailed;
}

export function cancellationErrorText(error: unknown): string {
  const message = messageOf(error);
  if (insufficientFunds(error)) return CHAIN_TEXTS.insufficientFunds;
  if (message.includes("replacement fee too low")) return CHAIN_TEXTS.replacementTooCheap;
  return message || CHAIN_TEXTS.cancelFailed;
}

// A node on another chain than the configured one fails the attempt before anything is signed.
async function checkChain(node: ChainNode, chainId: bigint): Promise<void> {
  const reported = await node.chainId();
  if (reported !== chainId) throw new Error(`RPC node is on chain ${reported}, expected ${chainId}`);
}

// The receipt, bounded: past the wait the result names the pending transaction and no
// further node is tried (the transaction is out).
async function settle(sent: SentTransaction): Promise<ChainTxResult> {
  try {
    const receipt = await sent.wait(deps.receiptWaitMs);
    return { success: true, hash: sent.hash, blockNumber: receipt.blockNumber };
  } catch (error) {
    if (!(error instanceof ReceiptTimeout)) throw error;
    log.warn(`No receipt within ${deps.receiptWaitMs} ms: ${sent.hash}`);
    return { success: false, hash: sent.hash, error: RECEIPT_TIMEOUT_TEXT, code: "receipt-timeout" };
  }
}

const failed = (error: string): ChainTxResult => ({ success: false, error });

// Approves `spender` (it must be the configured `POINTS_SPENDER`) for `amount` whole points
// or "max", signed for the configured chain id.
export async function approvePoints(privateKey: string, spender: string, amount: string): Promise<ChainTxResult> {
  if (!spender) return failed(CHAIN_TEXTS.noSpender);
  if (!sameAccount(spender, pageSettings().POINTS_SPENDER)) return failed(CHAIN_TEXTS.spenderNotConfigured);
  const raw = rawAmount(amount);
  if (raw === null) return failed(`Invalid allowance amount: ${amount}`);
  const chainId = pinnedChainId();
  if (chainId === null || deps.nodes().length === 0) return failed(CHAIN_NOT_CONFIGURED);
  try {
    return await onNodes(async (node) => {
      await checkChain(node, chainId);
      if ((await node.coinBalance(node.addressOf(privateKey))) === 0n) return failed(CHAIN_TEXTS.zeroDbcOnNode);
      return settle(await node.approve(privateKey, token(), spender, raw, chainId));
    }, stopsApproval);
  } catch (error) {
    log.error("Approval failed:", messageOf(error));
    return failed(approvalErrorText(error));
  }
}

// Replaces the oldest unconfirmed transaction (nonce = the confirmed count) by a 0-value
// transfer to the wallet itself at 1.5 × the node's gas price (20 gwei when it names none).
export async function cancelPendingTransaction(privateKey: string): Promise<ChainTxResult> {
  const chainId = pinnedChainId();
  if (chainId === null || deps.nodes().length === 0) return failed(CHAIN_NOT_CONFIGURED);
  try {
    return await onNodes(async (node) => {
      await checkChain(node, chainId);
      const address = node.addressOf(privateKey);
      const latest = await node.transactionCount(address, "latest");
      const pending = await node.transactionCount(address, "pending");
      if (pending <= latest) return failed(CHAIN_TEXTS.nothingPending);
      const gasPrice = cancellationGasPrice(await node.gasPrice());
      return settle(await node.send(privateKey, { to: address, value: 0n, nonce: latest, gasLimit: 21_000n, gasPrice, chainId }));
    }, stopsCancellation);
  } catch (error) {
    log.error("Cancellation failed:", messageOf(error));
    return failed(cancellationErrorText(error));
  }
}
