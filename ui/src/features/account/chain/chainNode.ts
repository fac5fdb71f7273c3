// One chain node as the chain module sees it, and the token amounts' text forms. The real
// node (walletLib.ts, ethers) is fetched with the wallet library; tests script their own.

export interface Receipt {
  blockNumber: number;
}

export interface SentTransaction {
  hash: string;
  // Resolves at one confirmation; rejects for a reverted transaction, and with a
  // `ReceiptTimeout` when none came within the time.
  wait: (timeoutMs: number) => Promise<Receipt>;
}

export interface PlainTransaction {
  to: string;
  value: bigint;
  nonce: number;
  gasLimit: bigint;
  gasPrice: bigint;
  chainId: bigint;
}

export interface ChainNode {
  chainId: () => Promise<bigint>;
  tokenBalance: (token: string, owner: string) => Promise<bigint>;
  tokenAllowance: (token: string, owner: string, spender: string) => Promise<bigint>;
  coinBalance: (address: string) => Promise<bigint>;
  transactionCount: (address: string, tag: "latest" | "pending") => Promise<number>;
  // The node's gas price from its fee data; null when it names none.
  gasPrice: () => Promise<bigint | null>;
  addressOf: (privateKey: string) => string;
  // The token's `approve` signed for `chainId`; nonce, gas and fees from this node.
  approve: (privateKey: string, token: string, spender: string, raw: bigint, chainId: bigint) => Promise<SentTransaction>;
  send: (privateKey: string, transaction: PlainTransaction) => Promise<SentTransaction>;
  close: () => void;
}

export type ConnectNode = (url: string, chainId: bigint) => Promise<ChainNode>;

export class ReceiptTimeout extends Error {
  constructor(readonly hash: string) {
    super(`No receipt for ${hash} yet`);
  }
}

export const UNITS = 10n ** 18n;
export const MAX_UINT256 = (1n << 256n) - 1n;

// raw / 10^18 as decimal text, at least one fraction digit ("0.5", "12.0").
export function formatUnits(raw: bigint): string {
  const negative = raw < 0n;
  const value = negative ? -raw : raw;
  const fraction = (value % UNITS).toString().padStart(18, "0").replace(/0+$/, "") || "0";
  return `${negative ? "-" : ""}${value / UNITS}.${fraction}`;
}

// The whole-number part of a decimal text read as a double, printed as JavaScript prints it
// (exact below 2^53, exponent form from 10^21: the largest allowance is "1.157920892373162e+59").
export function wholeText(decimal: string): string {
  return String(Math.trunc(Number(decimal)) || 0);
}

// An approval amount in raw units: "max" is 2^256 − 1; whole points are scaled by 10^18.
// Anything else is not an amount (null).
export function rawAmount(amount: string): bigint | null {
  if (amount === "max") return MAX_UINT256;
  if (!/^\d+$/.test(amount)) return null;
  const raw = BigInt(amount) * UNITS;
  return raw <= MAX_UINT256 ? raw : null;
}
