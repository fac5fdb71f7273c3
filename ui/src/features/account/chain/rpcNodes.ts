// The chain's JSON-RPC nodes: which one to use, which failed lately, and the failover that
// runs a read against them until one answers.
import { pageSettings } from "../service/pageSettings";
import { walletLog as log } from "../logs";

export const NODE_AVOID_MS = 60_000;
export const GWEI = 1_000_000_000n;

// The nodes of the setting, in its order (the fallback order).
export function rpcNodes(): string[] {
  return pageSettings()
    .CHAIN_RPC_NODES.split(",")
    .map((node) => node.trim())
    .filter(Boolean);
}

export interface NodeClock {
  now: () => number;
  random: () => number;
}
const systemClock: NodeClock = { now: () => Date.now(), random: () => Math.random() };

// Node → time of its last failure, for the life of the page.
const failedAt = new Map<string, number>();

export function resetRpcNodeFailures(): void {
  failedAt.clear();
}

export function markRpcNodeFailed(node: string, clock: NodeClock = systemClock): void {
  failedAt.set(node, clock.now());
  log.warn(`RPC node failed, avoided for 60 s: ${node}`);
}

// One node drawn at random among those not failed in the last 60 s (all, when none is left).
export function pickRpcNode(nodes: string[] = rpcNodes(), clock: NodeClock = systemClock): string {
  const now = clock.now();
  const healthy = nodes.filter((node) => !failedAt.has(node) || now - failedAt.get(node)! > NODE_AVOID_MS);
  const candidates = healthy.length > 0 ? healthy : nodes;
  return candidates[Math.min(candidates.length - 1, Math.floor(clock.random() * candidates.length))];
}

// Runs `attempt` on up to every node once, each on a node not yet tried: the drawn one, else
// the first untried in list order. A failure marks the node; `stop` ends the attempts early.
// The last failure is raised.
export async function withRpcFallback<T>(
  attempt: (node: string) => Promise<T>,
  options: { nodes?: string[]; clock?: NodeClock; stop?: (error: unknown) => boolean } = {},
): Promise<T> {
  const nodes = options.nodes ?? rpcNodes();
  const clock = options.clock ?? systemClock;
  if (nodes.length === 0) throw new Error("No RPC nodes configured");
  const tried = new Set<string>();
  let last: unknown;
  while (tried.size < nodes.length) {
    let node = pickRpcNode(nodes, clock);
    if (tried.has(node)) node = nodes.find((candidate) => !tried.has(candidate))!;
    tried.add(node);
    try {
      return await attempt(node);
    } catch (error) {
      last = error;
      markRpcNodeFailed(node, clock);
      if (options.stop?.(error)) break;
    }
  }
  throw last;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error ?? ""));
// A refusal for want of DBC to pay the gas: the node's code, or its words.
export const insufficientFunds = (error: unknown) =>
  (error as { code?: string })?.code === "INSUFFICIENT_FUNDS" || /insufficient funds/i.test(messageOf(error));

// An approval stops at insufficient funds and at nonce, "already known" or replacement refusals.
export const stopsApproval = (error: unknown) =>
  insufficientFunds(error) || /nonce|already known|replacement fee/i.test(messageOf(error));
// A cancellation stops at insufficient funds and at a replacement-fee refusal.
export const stopsCancellation = (error: unknown) => insufficientFunds(error) || /replacement fee/i.test(messageOf(error));

// The cancellation's gas price: the node's × 1.5 in integers, 20 gwei when it names none.
export const cancellationGasPrice = (nodePrice: bigint | null | undefined) => (nodePrice ? (nodePrice * 150n) / 100n : 20n * GWEI);

export function pendingOf(latest: number, pending: number): { hasPending: boolean; pendingCount: number } {
  const pendingCount = pending - latest;
  return { hasPending: pendingCount > 0, pendingCount };
}
