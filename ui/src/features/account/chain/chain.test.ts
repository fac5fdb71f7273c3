import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  CHAIN_TEXTS, approvePoints, cancelPendingTransaction, checkPendingTransactions, getAllowance, getChainPointsBalance,
  getDBCBalance, receiptWaitSetting, setChainDeps,
} from "./chain";
import { MAX_UINT256, UNITS, rawAmount } from "./chainNode";
import { CHAIN_ID, NODES, OWNER, SPENDER, chainSettings, scriptedChain, type NodeScript } from "./chainTestSupport";
import { NODE_AVOID_MS, pickRpcNode, resetRpcNodeFailures } from "./rpcNodes";

const KEY = `0x${"11".repeat(32)}`;
let now = 5_000_000;
let draw = 0;
const clock = { now: () => now, random: () => draw };

function useChain(scripts: Record<string, Partial<NodeScript>> = {}) {
  const chain = scriptedChain(scripts);
  setChainDeps({ connect: chain.connect, clock, receiptWaitMs: 1000 });
  return chain;
}

beforeEach(() => {
  resetRpcNodeFailures();
  chainSettings();
  now = 5_000_000;
  draw = 0;
});
afterEach(() => {
  setChainDeps(null);
  delete window.__KESTRUN_PAGE_SETTINGS__;
});

const everyNode = (script: Partial<NodeScript>) => Object.fromEntries(NODES.map((node) => [node, script]));

describe("reads", () => {
  it.each([
    [0n, "0.0", "0"],
    [15n * 10n ** 17n, "1.5", "1"],
    [12_345n * UNITS + 1n, "12345.000000000000000001", "12345"],
  ])("a token balance of %s raw units reads %s, shown %s", async (raw, formatted, display) => {
    useChain(everyNode({ tokenBalance: raw }));
    expect(await getChainPointsBalance(OWNER)).toEqual({ ok: true, value: { balance: raw.toString(), formatted, display } });
  });

  it.each([
    [9_999n * UNITS, "9999"],
    [10_000n * UNITS + UNITS / 2n, "10000"],
    [MAX_UINT256, "1.157920892373162e+59"],
  ])("an allowance of %s raw units reads %s", async (raw, text) => {
    useChain(everyNode({ allowance: raw }));
    expect(await getAllowance(OWNER, SPENDER)).toEqual({ ok: true, value: text });
  });

  it("a zero a node sent is a value: no balance, no DBC, no allowance", async () => {
    useChain(everyNode({ tokenBalance: 0n, coin: 0n, allowance: 0n }));
    expect(await getChainPointsBalance(OWNER)).toEqual({ ok: true, value: { balance: "0", formatted: "0.0", display: "0" } });
    expect(await getDBCBalance(OWNER)).toEqual({ ok: true, value: "0.0" });
    expect(await getAllowance(OWNER, SPENDER)).toEqual({ ok: true, value: "0" });
  });

  it("says so, with no value, when every node fails, and asks no node when none is set", async () => {
    const chain = useChain(everyNode({ down: new Error("connection refused") }));
    const failed = { ok: false, error: "connection refused" };
    expect(await getChainPointsBalance(OWNER)).toEqual(failed);
    expect(await getDBCBalance(OWNER)).toEqual(failed);
    expect(await getAllowance(OWNER, SPENDER)).toEqual(failed);
    expect(await checkPendingTransactions(OWNER)).toEqual({ hasPending: false, pendingCount: 0 });
    expect(chain.connected).toHaveLength(20);
    window.__KESTRUN_PAGE_SETTINGS__ = {};
    expect(await getDBCBalance(OWNER)).toEqual({ ok: false, error: "The points chain is not configured", notConfigured: true });
    expect(chain.connected).toHaveLength(20);
  });

  it("counts pending transactions on one node: pending 5 over confirmed 3 is 2", async () => {
    useChain(everyNode({ latest: 3, pending: 5 }));
    expect(await checkPendingTransactions(OWNER)).toEqual({ hasPending: true, pendingCount: 2 });
    expect(await getDBCBalance(OWNER)).toEqual({ ok: true, value: "1.0" });
  });
});

describe("approvePoints", () => {
  it.each([
    ["max", MAX_UINT256],
    ["1500", 1500n * UNITS],
    ["0", 0n],
  ])("approves %s as %s raw units, for the configured spender and chain id", async (amount, raw) => {
    const chain = useChain();
    expect(await approvePoints(KEY, SPENDER.toLowerCase(), amount)).toMatchObject({ success: true, blockNumber: 101 });
    expect(chain.approvals).toEqual([expect.objectContaining({ raw, chainId: CHAIN_ID })]);
    expect(rawAmount("-5")).toBeNull();
  });

  it("succeeds on the fifth node after four fail, and avoids the four for 60 seconds", async () => {
    const working = NODES[4];
    const chain = useChain(Object.fromEntries(NODES.slice(0, 4).map((node) => [node, { down: new Error("timeout") }])));
    expect(await approvePoints(KEY, SPENDER, "10000")).toMatchObject({ success: true, hash: `0xapprove-${working}` });
    expect([...chain.connected].sort()).toEqual(NODES);
    for (const value of [0, 0.5, 0.99]) {
      draw = value;
      expect(pickRpcNode(NODES, clock)).toBe(working);
    }
    now += NODE_AVOID_MS + 1;
    draw = 0;
    expect(pickRpcNode(NODES, clock)).toBe(NODES[0]);
  });

  it("skips a node on another chain without signing there", async () => {
    const chain = useChain({ [NODES[0]]: { chainId: 1n } });
    expect((await approvePoints(KEY, SPENDER, "10000")).success).toBe(true);
    expect(chain.approvals.map((a) => a.url)).toEqual([NODES[1]]);
  });

  it.each([
    ["insufficient funds", { refuse: Object.assign(new Error("insufficient funds for intrinsic transaction cost"), { code: "INSUFFICIENT_FUNDS" }) }, 1, CHAIN_TEXTS.insufficientFunds],
    ["already known", { refuse: new Error("already known") }, 1, CHAIN_TEXTS.alreadyKnown],
    ["nonce", { refuse: new Error("nonce has already been used") }, 1, CHAIN_TEXTS.nonceConflict],
    ["replacement fee", { refuse: new Error("replacement fee too low") }, 1, CHAIN_TEXTS.pendingReplacement],
    ["reverted call", { refuse: new Error("execution reverted") }, 5, "execution reverted"],
    ["no message", { refuse: new Error("") }, 5, CHAIN_TEXTS.approveFailed],
    ["reverted receipt", { receipt: new Error("transaction reverted") }, 5, "transaction reverted"],
    ["DBC 0", { coin: 0n }, 1, CHAIN_TEXTS.zeroDbcOnNode],
  ])("a node refusing with %s: the nodes tried and the text", async (_label, script, tried, text) => {
    const chain = useChain(everyNode(script));
    expect(await approvePoints(KEY, SPENDER, "10000")).toEqual({ success: false, error: text });
    expect(chain.connected).toHaveLength(tried);
    if ("coin" in script) expect(chain.approvals).toEqual([]);
  });

  it("refuses without a spender, with another spender than the configured one, and without a chain id", async () => {
    const chain = useChain();
    expect(await approvePoints(KEY, "", "10000")).toEqual({ success: false, error: CHAIN_TEXTS.noSpender });
    expect(await approvePoints(KEY, "0x9999999999999999999999999999999999999999", "10000")).toEqual({
      success: false,
      error: CHAIN_TEXTS.spenderNotConfigured,
    });
    window.__KESTRUN_PAGE_SETTINGS__ = { ...window.__KESTRUN_PAGE_SETTINGS__, CHAIN_ID: "" };
    expect((await approvePoints(KEY, SPENDER, "10000")).success).toBe(false);
    expect(chain.connected).toEqual([]);
  });

  it("ends a wait without receipt with the pending state and tries no other node", async () => {
    const chain = useChain(everyNode({ receipt: "timeout" }));
    expect(await approvePoints(KEY, SPENDER, "10000")).toMatchObject({ success: false, code: "receipt-timeout" });
    expect(chain.approvals).toHaveLength(1);
  });
});

describe("cancelPendingTransaction", () => {
  it.each([
    [10n * 10n ** 9n, 15n * 10n ** 9n],
    [null, 20n * 10n ** 9n],
  ])("replaces nonce 3 (pending 5) at 1.5 × the node price (%s): %s", async (price, expected) => {
    const chain = useChain(everyNode({ latest: 3, pending: 5, gasPrice: price }));
    expect((await cancelPendingTransaction(KEY)).success).toBe(true);
    expect(chain.sends).toEqual([
      expect.objectContaining({ to: OWNER, value: 0n, nonce: 3, gasLimit: 21_000n, gasPrice: expected, chainId: CHAIN_ID }),
    ]);
  });

  it.each([
    ["pending = confirmed", { latest: 3, pending: 3 }, 1, CHAIN_TEXTS.nothingPending],
    ["replacement fee", { pending: 5, refuse: new Error("replacement fee too low") }, 1, CHAIN_TEXTS.replacementTooCheap],
    ["insufficient funds", { pending: 5, refuse: new Error("insufficient funds for gas * price + value") }, 1, CHAIN_TEXTS.insufficientFunds],
    ["nonce too low", { pending: 5, refuse: new Error("nonce too low") }, 5, "nonce too low"],
    ["no message", { pending: 5, refuse: new Error("") }, 5, CHAIN_TEXTS.cancelFailed],
  ])("a node refusing with %s: the nodes tried and the text", async (_label, script, tried, text) => {
    const chain = useChain(everyNode(script));
    expect(await cancelPendingTransaction(KEY)).toEqual({ success: false, error: text });
    expect(chain.connected).toHaveLength(tried);
  });
});

describe("the receipt wait setting", () => {
  it.each([
    ["300000", 300000],
    ["1000", 1000],
    [" 2500 ", 2500],
    ["", 300000],
    ["0", 300000],
    ["-5", 300000],
    ["1e3", 300000],
    ["12.5", 300000],
    ["99999999999999999999", 300000],
  ])("%j waits %d ms", (value, ms) => {
    expect(receiptWaitSetting(value)).toBe(ms);
  });
});
