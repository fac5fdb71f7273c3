// The chain hook lives with the account module.
export { useChainPoints, type ChainPointsHook } from "../../modules/account/useChainPoints";
export type { ChainTxResult as ChainResult } from "../../modules/account/chain";
