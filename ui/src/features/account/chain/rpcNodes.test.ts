import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  GWEI, NODE_AVOID_MS, cancellationGasPrice, markRpcNodeFailed, pendingOf, pickRpcNode, resetRpcNodeFailures, rpcNodes,
  stopsApproval, stopsCancellation, withRpcFallback,
} from "./rpcNodes";

const NODES = ["http://n1", "http://n2", "http://n3", "http://n4", "http://n5"];
let now = 1_000_000;
let draw = 0;
const clock = { now: () => now, random: () => draw };

beforeEach(() => {
  resetRpcNodeFailures();
  now = 1_000_000;
  draw = 0;
});
afterEach(() => delete window.__KESTRUN_PAGE_SETTINGS__);

describe("the nodes", () => {
  it("reads the setting in order, trimmed, without empty entries; none gives no nodes", () => {
    window.__KESTRUN_PAGE_SETTINGS__ = { CHAIN_RPC_NODES: " http://a , http://b,," };
    expect(rpcNodes()).toEqual(["http://a", "http://b"]);
    window.__KESTRUN_PAGE_SETTINGS__ = {};
    expect(rpcNodes()).toEqual([]);
  });

  it("avoids a failed node for 60 s, and takes all when every node failed", () => {
    markRpcNodeFailed("http://n1", clock);
    expect(pickRpcNode(NODES, clock)).toBe("http://n2");
    now += NODE_AVOID_MS;
    expect(pickRpcNode(NODES, clock)).toBe("http://n2");
    now += 1;
    expect(pickRpcNode(NODES, clock)).toBe("http://n1");
    for (const node of NODES) markRpcNodeFailed(node, clock);
    draw = 0.99;
    expect(pickRpcNode(NODES, clock)).toBe("http://n5");
  });
});

describe("withRpcFallback", () => {
  it("succeeds on the fifth after four fail, each tried once, and skips the four for the next call", async () => {
    draw = 0.5; // the middle candidate each time
    const seen: string[] = [];
    const answer = await withRpcFallback(
      async (node) => {
        seen.push(node);
        if (seen.length < 5) throw new Error(`down ${node}`);
        return node;
      },
      { nodes: NODES, clock },
    );
    expect([...seen].sort()).toEqual(NODES);
    expect(answer).toBe(seen[4]);
    for (const value of [0, 0.5, 0.99]) {
      draw = value;
      expect(pickRpcNode(NODES, clock)).toBe(answer);
    }
    now += NODE_AVOID_MS + 1;
    expect(pickRpcNode(NODES, clock)).not.toBe(answer);
  });

  it("raises the last failure when all fail, and stops early on a stop rule", async () => {
    const all = vi.fn(async (node: string) => Promise.reject(new Error(node)));
    await expect(withRpcFallback(all, { nodes: NODES, clock })).rejects.toThrow(/http:\/\/n\d/);
    expect(all).toHaveBeenCalledTimes(5);
    resetRpcNodeFailures();
    const known = vi.fn(async () => Promise.reject(new Error("already known")));
    await expect(withRpcFallback(known, { nodes: NODES, clock, stop: stopsApproval })).rejects.toThrow("already known");
    expect(known).toHaveBeenCalledTimes(1);
  });
});

describe("the chain rules", () => {
  it.each([
    [{ code: "INSUFFICIENT_FUNDS" }, true, true],
    [new Error("insufficient funds for gas * price + value"), true, true],
    [new Error("nonce too low"), true, false],
    [new Error("already known"), true, false],
    [new Error("replacement fee too low"), true, true],
    [new Error("connection refused"), false, false],
    [new Error("chain id mismatch"), false, false],
  ])("%j stops an approval: %s, a cancellation: %s", (error, approval, cancellation) => {
    expect([stopsApproval(error), stopsCancellation(error)]).toEqual([approval, cancellation]);
  });

  it.each([
    [10n * GWEI, 15n * GWEI],
    [3n, 4n],
    [null, 20n * GWEI],
    [0n, 20n * GWEI],
  ])("a node price of %s cancels at %s", (price, expected) => expect(cancellationGasPrice(price)).toBe(expected));

  it.each([
    [3, 5, true, 2],
    [3, 3, false, 0],
  ])("confirmed %i, pending %i: pending %s, count %i", (latest, pending, has, count) =>
    expect(pendingOf(latest, pending)).toEqual({ hasPending: has, pendingCount: count }));
});
