// A scripted chain for the chain module's tests: five nodes whose answers a test bends one by
// one, each call recorded.
import { vi } from "vitest";
import { ReceiptTimeout, type ChainNode, type PlainTransaction } from "./chainNode";

export const NODES = ["http://n1", "http://n2", "http://n3", "http://n4", "http://n5"];
export const CHAIN_ID = 7n;
export const SPENDER = "0x5PENDER000000000000000000000000000000001";
export const TOKEN = "0x70C0000000000000000000000000000000000001";
export const OWNER = "0x0WNER00000000000000000000000000000000001";

export interface NodeScript {
  chainId: bigint;
  tokenBalance: bigint;
  allowance: bigint;
  coin: bigint;
  latest: number;
  pending: number;
  gasPrice: bigint | null;
  // Thrown by every call of the node (a dead node).
  down?: Error;
  // Thrown by approve / send (a refusal).
  refuse?: Error;
  receipt?: "mined" | "timeout" | Error;
}

export const defaultScript = (): NodeScript => ({
  chainId: CHAIN_ID,
  tokenBalance: 0n,
  allowance: 0n,
  coin: 10n ** 18n,
  latest: 3,
  pending: 3,
  gasPrice: 10n * 10n ** 9n,
  receipt: "mined",
});

// `script` changes every node's script from the next connection on (a test's chain going
// down or coming back).
export function scriptedChain(scripts: Record<string, Partial<NodeScript>> = {}) {
  const override: Partial<NodeScript> = {};
  const scriptOf = (url: string): NodeScript => ({ ...defaultScript(), ...scripts[url], ...override });
  const connected: string[] = [];
  const approvals: Array<{ url: string; spender: string; raw: bigint; chainId: bigint }> = [];
  const sends: Array<{ url: string } & PlainTransaction> = [];
  const connect = vi.fn(async (url: string): Promise<ChainNode> => {
    connected.push(url);
    const s = scriptOf(url);
    const live = async <T>(value: T) => {
      if (s.down) throw s.down;
      return value;
    };
    const sent = async (hash: string) => {
      if (s.refuse) throw s.refuse;
      return {
        hash,
        wait: async () => {
          if (s.receipt === "timeout") throw new ReceiptTimeout(hash);
          if (s.receipt instanceof Error) throw s.receipt;
          return { blockNumber: 101 };
        },
      };
    };
    return {
      chainId: () => live(s.chainId),
      tokenBalance: () => live(s.tokenBalance),
      tokenAllowance: () => live(s.allowance),
      coinBalance: () => live(s.coin),
      transactionCount: (_address, tag) => live(tag === "latest" ? s.latest : s.pending),
      gasPrice: () => live(s.gasPrice),
      addressOf: () => OWNER,
      approve: async (_key, _token, spender, raw, chainId) => {
        await live(null);
        approvals.push({ url, spender, raw, chainId });
        return sent(`0xapprove-${url}`);
      },
      send: async (_key, transaction) => {
        await live(null);
        sends.push({ url, ...transaction });
        return sent(`0xcancel-${url}`);
      },
      close: () => {},
    };
  });
  const script = (change: Partial<NodeScript>) => void Object.assign(override, change);
  return { connect, connected, approvals, sends, script };
}

export function chainSettings(spender = SPENDER) {
  window.__KESTRUN_PAGE_SETTINGS__ = {
    CHAIN_RPC_NODES: NODES.join(","),
    POINT_TOKEN_ADDRESS: TOKEN,
    POINTS_SPENDER: spender,
    CHAIN_ID: String(CHAIN_ID),
  };
}
