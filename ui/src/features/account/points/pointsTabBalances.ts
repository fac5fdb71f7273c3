// What the points tab shows of the two balances: the on-chain balance once one has been read
// from a configured chain (an unconfigured one has none), else the service's (none while it
// has not arrived). A chain read that failed on every node is said beside it, and the
// allowance card (there whenever the chain is configured) shows only an allowance that was
// read, or why there is none: never a zero nobody sent.
import type { ChainPointsHook } from "../chain/useChainPoints";
import type { PointsHook } from "./points";
import type { PointsDisplayProps } from "./PointsDisplay";

type Chain = Pick<ChainPointsHook, "balance" | "balanceStatus" | "allowance" | "allowanceStatus" | "spenderStatus" | "needsApproval">;
type Service = Pick<PointsHook, "points" | "status" | "error">;
export type PointsTabBalances = Pick<
  PointsDisplayProps,
  "points" | "status" | "source" | "chainStatus" | "error" | "chainAllowance" | "allowanceStatus" | "spenderStatus" | "needsApproval"
>;

export function pointsTabBalances(chain: Chain, service: Service, chainConfigured: boolean): PointsTabBalances {
  const chainRead = chainConfigured && chain.balance !== null;
  return {
    points: chainRead ? Math.floor(Number(chain.balance!.display) || 0) : (service.points?.points ?? null),
    status: chainRead ? "loaded" : service.status,
    source: chainRead ? "chain" : "service",
    chainStatus: chainConfigured ? chain.balanceStatus : undefined,
    error: service.error,
    chainAllowance: chainConfigured ? chain.allowance : null,
    allowanceStatus: chainConfigured ? chain.allowanceStatus : undefined,
    spenderStatus: chainConfigured ? chain.spenderStatus : undefined,
    needsApproval: chain.needsApproval,
  };
}
