import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { notifyPointsChanged } from "../points/points";
import { allowanceText } from "../points/PointsDisplay";
import { announceAccount, useAccountAddress } from "../accountSession";
import { AUTH_TOKEN_KEY } from "../service/token";
import { heldAnswer, hostWithFetch, json } from "../testSupport";
import { addressOfKey } from "../wallet";
import { APPROVAL_TEXTS, approvalHandlers, useApproval } from "./approval";
import { ApproveModal } from "./ApproveModal";
import { CHAIN_TEXTS, setChainDeps } from "./chain";
import { MAX_UINT256, UNITS } from "./chainNode";
import { NODES, OWNER, SPENDER, TOKEN, scriptedChain, type NodeScript } from "./chainTestSupport";
import { resetRpcNodeFailures } from "./rpcNodes";
import { useChainPoints } from "./useChainPoints";

let serverWallet: unknown = { configured: true, server_wallet: SPENDER.toLowerCase() };
// Answers of the spender request still to come before `serverWallet` is answered (status codes).
let spenderFailures: number[] = [];

function setUp(script: Partial<NodeScript>) {
  const fetched = hostWithFetch((url) => {
    if (!url.endsWith("/points/server-wallet")) return json(404, {});
    const failure = spenderFailures.shift();
    return failure ? json(failure, { error: "Service unavailable" }) : json(200, serverWallet);
  });
  window.__KESTRUN_PAGE_SETTINGS__ = {
    ...window.__KESTRUN_PAGE_SETTINGS__,
    CHAIN_RPC_NODES: NODES.join(","),
    POINT_TOKEN_ADDRESS: TOKEN,
    POINTS_SPENDER: SPENDER,
    CHAIN_ID: "7",
  };
  const chain = scriptedChain(Object.fromEntries(NODES.map((node) => [node, script])));
  setChainDeps({ connect: chain.connect, receiptWaitMs: 1000 });
  return { chain, ...fetched };
}

beforeEach(() => {
  act(() => announceAccount(null));
  resetRpcNodeFailures();
  localStorage.setItem(AUTH_TOKEN_KEY, "tok");
  serverWallet = { configured: true, server_wallet: SPENDER.toLowerCase() };
  spenderFailures = [];
});
afterEach(() => {
  setChainDeps(null);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

async function loaded(script: Partial<NodeScript>) {
  const setup = setUp(script);
  // The wallet's address, as the root gives it: the account signed in (OWNER while none is).
  const hook = renderHook(() => useChainPoints(useAccountAddress() ?? OWNER));
  await waitFor(() => expect(hook.result.current.balance).not.toBeNull());
  await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
  return { ...setup, hook };
}

describe("useChainPoints", () => {
  it.each([
    ["9,999", { configured: true, server_wallet: SPENDER }, 9_999n * UNITS, true],
    ["10,000", { configured: true, server_wallet: SPENDER }, 10_000n * UNITS, false],
    ["no spender", { configured: false, server_wallet: "" }, 0n, false],
    ["another spender than the configured one", { configured: true, server_wallet: `0x${"9".repeat(40)}` }, 0n, false],
  ])("needsApproval with %s", async (_label, wallet, allowance, needs) => {
    serverWallet = wallet;
    const { hook } = await loaded({ allowance, tokenBalance: 5n * UNITS });
    await waitFor(() => expect(hook.result.current.needsApproval).toBe(needs));
    expect(hook.result.current.serverWallet).toBe(needs || allowance > 0n ? SPENDER : null);
  });

  it("reads the largest allowance back as Unlimited on the points tab and in the dialog", async () => {
    const { hook } = await loaded({ allowance: MAX_UINT256 });
    await waitFor(() => expect(hook.result.current.allowance).toBe("1.157920892373162e+59"));
    expect(allowanceText(hook.result.current.allowance!, "Unlimited", "pts")).toBe("Unlimited");
    render(<ApproveModal isOpen onClose={() => {}} onApprove={vi.fn()} currentAllowance={Number(hook.result.current.allowance)} />);
    expect(screen.getByTestId("approve-current").textContent).toContain("Unlimited");
  });

  it("reloads on points-changed; without a spender approving answers the product's text", async () => {
    serverWallet = { configured: false };
    const { hook, chain } = await loaded({ tokenBalance: UNITS });
    const before = chain.connected.length;
    act(() => notifyPointsChanged());
    await waitFor(() => expect(chain.connected.length).toBeGreaterThan(before));
    const result = await act(() => hook.result.current.approve(`0x${"11".repeat(32)}`));
    expect(result).toEqual({ success: false, error: CHAIN_TEXTS.spenderNotConfigured });
  });

  it("approves 10,000 points by default and refreshes after success", async () => {
    const { hook, chain } = await loaded({ tokenBalance: UNITS });
    await act(() => hook.result.current.approve(`0x${"11".repeat(32)}`));
    expect(chain.approvals.map((a) => a.raw)).toEqual([10_000n * UNITS]);
    expect(hook.result.current.isApproving).toBe(false);
  });
});

describe("useChainPoints when the chain cannot be read", () => {
  it("a read that fails on every node is a failure with no value and no approval prompt; a zero sent is 0", async () => {
    const { chain } = setUp({ down: new Error("connection refused") });
    const hook = renderHook(() => useChainPoints(OWNER));
    await waitFor(() => expect(hook.result.current.balanceStatus).toBe("failed"));
    await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
    expect(hook.result.current).toMatchObject({
      balance: null,
      dbcStatus: "failed",
      allowance: null,
      allowanceStatus: "failed",
      serverWallet: SPENDER,
      needsApproval: false,
    });
    chain.script({ down: undefined, tokenBalance: 0n, allowance: 0n, coin: 0n });
    act(() => notifyPointsChanged());
    await waitFor(() => expect(hook.result.current.balanceStatus).toBe("loaded"));
    await waitFor(() => expect(hook.result.current.allowanceStatus).toBe("loaded"));
    expect(hook.result.current).toMatchObject({
      balance: { display: "0" },
      dbcBalance: "0.0",
      dbcStatus: "loaded",
      allowance: "0",
      needsApproval: true,
    });
  });

  it("keeps the last values marked failed, and reads again every 30 s while a read fails", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { chain } = setUp({ tokenBalance: 7n * UNITS, allowance: 20_000n * UNITS });
    const hook = renderHook(() => useChainPoints(OWNER));
    await waitFor(() => expect(hook.result.current.allowanceStatus).toBe("loaded"));
    chain.script({ down: new Error("connection refused") });
    await act(() => hook.result.current.refresh());
    expect(hook.result.current).toMatchObject({
      balance: { display: "7" },
      balanceStatus: "failed",
      allowance: "20000",
      allowanceStatus: "failed",
      needsApproval: false,
    });
    const asked = chain.connected.length;
    chain.script({ down: undefined, allowance: 500n * UNITS });
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(chain.connected.length).toBe(asked);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    await waitFor(() => expect(hook.result.current.allowanceStatus).toBe("loaded"));
    expect(hook.result.current).toMatchObject({ balanceStatus: "loaded", allowance: "500", needsApproval: true });
    // Every read answers: no more reads by the clock.
    const settled = chain.connected.length;
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(chain.connected.length).toBe(settled);
  });
});

describe("useChainPoints and the spender", () => {
  it.each([
    ["not configured at the service", { configured: false, server_wallet: "" }, "refused"],
    ["another address than the configured one", { configured: true, server_wallet: `0x${"9".repeat(40)}` }, "refused"],
    ["the configured one, in any case", { configured: true, server_wallet: SPENDER.toLowerCase() }, "accepted"],
  ])("says what the service named: %s", async (_label, wallet, status) => {
    serverWallet = wallet;
    const { hook } = await loaded({ allowance: 5n * UNITS });
    await waitFor(() => expect(hook.result.current.spenderStatus).toBe(status));
    expect(hook.result.current.allowance).toBe(status === "accepted" ? "5" : null);
  });

  it("a spender read that fails is tried again by itself, and the allowance follows without a click", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    spenderFailures = [503];
    setUp({ allowance: 20_000n * UNITS, tokenBalance: UNITS });
    const hook = renderHook(() => useChainPoints(OWNER));
    await waitFor(() => expect(hook.result.current.spenderStatus).toBe("failed"));
    expect([hook.result.current.allowance, hook.result.current.needsApproval]).toEqual([null, false]);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    await waitFor(() => expect(hook.result.current.allowanceStatus).toBe("loaded"));
    expect([hook.result.current.spenderStatus, hook.result.current.allowance]).toEqual(["accepted", "20000"]);
  });

  it("a refused spender is asked again by itself, and the allowance follows once the service names the accepted one", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    serverWallet = { configured: true, server_wallet: `0x${"9".repeat(40)}` };
    const { hostFetch } = setUp({ allowance: 20_000n * UNITS, tokenBalance: UNITS });
    const spenderAsks = () => hostFetch.mock.calls.filter(([url]) => url.endsWith("/points/server-wallet")).length;
    const hook = renderHook(() => useChainPoints(OWNER));
    await waitFor(() => expect(hook.result.current.spenderStatus).toBe("refused"));
    await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
    const result = await act(() => hook.result.current.approve(`0x${"11".repeat(32)}`));
    expect(result).toEqual({ success: false, error: CHAIN_TEXTS.spenderNotConfigured });
    const asked = spenderAsks();
    serverWallet = { configured: true, server_wallet: SPENDER };
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(spenderAsks()).toBe(asked);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    await waitFor(() => expect(hook.result.current.allowanceStatus).toBe("loaded"));
    expect([hook.result.current.spenderStatus, hook.result.current.allowance]).toEqual(["accepted", "20000"]);
    // Accepted and read: the clock asks nothing more.
    const settled = spenderAsks();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(spenderAsks()).toBe(settled);
  });

  it.each([
    ["refused", [] as number[]],
    ["failed", [503, 503, 503, 503]],
  ])("without a chain a %s spender is not asked by the clock", async (status, failures) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    serverWallet = { configured: false, server_wallet: "" };
    spenderFailures = failures;
    const { hostFetch } = setUp({});
    window.__KESTRUN_PAGE_SETTINGS__ = { ...window.__KESTRUN_PAGE_SETTINGS__, CHAIN_RPC_NODES: "", POINT_TOKEN_ADDRESS: "" };
    const spenderAsks = () => hostFetch.mock.calls.filter(([url]) => url.endsWith("/points/server-wallet")).length;
    const hook = renderHook(() => useChainPoints(OWNER));
    await waitFor(() => expect(hook.result.current.spenderStatus).toBe(status));
    await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
    const asked = spenderAsks();
    await act(() => vi.advanceTimersByTimeAsync(90_000));
    expect(spenderAsks()).toBe(asked);
  });

  it("another account signed in: nothing of the first shown, its spender asked again", async () => {
    const { hook, hostFetch } = await loaded({ allowance: 20_000n * UNITS, tokenBalance: 3n * UNITS });
    await waitFor(() => expect(hook.result.current.allowance).toBe("20000"));
    const spenderAsks = () => hostFetch.mock.calls.filter(([url]) => url.endsWith("/points/server-wallet")).length;
    const asked = spenderAsks();
    act(() => announceAccount(`0x${"ab".repeat(20)}`));
    expect(hook.result.current).toMatchObject({ balance: null, allowance: null, spenderStatus: "loading", serverWallet: null });
    await waitFor(() => expect(hook.result.current.allowance).toBe("20000"));
    expect(spenderAsks()).toBe(asked + 1);
  });
});

describe("useChainPoints drops the earlier account's late answers", () => {
  const FIRST = `0x${"11".repeat(20)}`;
  const SECOND = `0x${"22".repeat(20)}`;
  // The chain answers each owner its own figures; the first owner's answers wait for `gate`.
  function perOwnerChain(gate: Promise<unknown>) {
    const chain = scriptedChain();
    const figure = (owner: string, first: bigint, second: bigint) =>
      owner === FIRST ? gate.then(() => first * UNITS) : Promise.resolve(second * UNITS);
    setChainDeps({
      receiptWaitMs: 1000,
      connect: async (url) => ({
        ...(await chain.connect(url)),
        tokenBalance: (_token, owner) => figure(owner, 111n, 222n),
        tokenAllowance: (_token, owner) => figure(owner, 11_111n, 22_222n),
      }),
    });
  }
  const shown = (hook: ReturnType<typeof useChainPoints>) =>
    [hook.balance?.display, hook.balanceStatus, hook.allowance, hook.allowanceStatus, hook.error];

  // `apart`: the account's change is drawn before the wallet's address follows it.
  it.each([
    ["its readings", "answer", false],
    ["its failed readings", "fail", false],
    ["its readings, the address following a render later", "answer", true],
  ] as const)("%s, arriving after the next account's, change nothing", async (_name, outcome, apart) => {
    setUp({});
    const gate = heldAnswer<void>();
    perOwnerChain(gate.promise);
    act(() => announceAccount(FIRST));
    const hook = renderHook(({ owner }) => useChainPoints(owner), { initialProps: { owner: FIRST } });
    await waitFor(() => expect(hook.result.current.isLoading).toBe(true));
    if (apart) act(() => announceAccount(SECOND));
    act(() => {
      announceAccount(SECOND);
      hook.rerender({ owner: SECOND });
    });
    await waitFor(() => expect(hook.result.current.allowance).toBe("22222"));
    await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
    await act(async () => {
      if (outcome === "answer") gate.answer();
      else gate.fail(new Error("node down"));
      await new Promise((settled) => setTimeout(settled, 20));
    });
    expect(shown(hook.result.current)).toEqual(["222", "loaded", "22222", "loaded", null]);
  });

  it("the spender the service named for the earlier account is not taken for the next one", async () => {
    const firstSpender = heldAnswer<Response>();
    let asked = 0;
    const { hostFetch } = setUp({ allowance: 20_000n * UNITS });
    hostFetch.mockImplementation(async (url: string) => {
      if (!url.endsWith("/points/server-wallet")) return json(404, {});
      return asked++ === 0 ? firstSpender.promise : json(200, serverWallet);
    });
    act(() => announceAccount(FIRST));
    const hook = renderHook(() => useChainPoints(useAccountAddress() ?? undefined));
    await waitFor(() => expect(asked).toBe(1));
    act(() => announceAccount(SECOND));
    await waitFor(() => expect(hook.result.current.allowance).toBe("20000"));
    await act(async () => firstSpender.answer(json(200, { configured: true, server_wallet: `0x${"9".repeat(40)}` })));
    expect([hook.result.current.spenderStatus, hook.result.current.serverWallet]).toEqual(["accepted", SPENDER]);
  });
});

describe("the root's approve handler", () => {
  const ANY_KEY = { holdsKey: async () => true, changedText: "changed" };
  const chain = (display: string | null, dbc: string, unread: Array<"points" | "dbc"> = []) => ({
    balance: display === null ? null : { balance: "", formatted: "", display },
    balanceStatus: unread.includes("points") ? ("failed" as const) : ("loaded" as const),
    dbcBalance: dbc,
    dbcStatus: unread.includes("dbc") ? ("failed" as const) : ("loaded" as const),
    approve: vi.fn(async () => ({ success: true })),
    refresh: vi.fn(async () => {}),
    cancelPending: vi.fn(async () => ({ success: true })),
  });
  it.each<[string, string | null, string, string, string | null, string | undefined, Array<"points" | "dbc">?]>([
    ["no points, an allowance", "0", "1", "1000", "key", APPROVAL_TEXTS.buyPointsFirst],
    ["points not loaded", null, "1", "1000", "key", APPROVAL_TEXTS.buyPointsFirst],
    ["no points, a revoke", "0", "1", "0", "key", undefined],
    ["no DBC, a revoke", "0", "0", "0", "key", APPROVAL_TEXTS.notEnoughGas],
    ["a wrong password", "5", "1", "1000", null, APPROVAL_TEXTS.wrongPassword],
    ["all in order", "5", "1", "max", "key", undefined],
    // Balances no node could read are not zeros: the node's own check decides.
    ["points and DBC unread", null, "0", "1000", "key", undefined, ["points", "dbc"]],
  ])("%s", async (_label, display, dbc, amount, key, error, unread = []) => {
    const held = chain(display, dbc, unread);
    const unlock = vi.fn(async () => key);
    const result = await approvalHandlers(unlock, held, "Authorization failed", ANY_KEY).onApprove("pw", amount);
    expect(result.error).toBe(error);
    expect(held.approve).toHaveBeenCalledTimes(error ? 0 : 1);
    expect(held.refresh).toHaveBeenCalledTimes(error ? 0 : 1);
  });

  it("unlocks before cancelling; a throw reads 取消失败", async () => {
    const held = chain("5", "1");
    expect((await approvalHandlers(async () => null, held, "x", ANY_KEY).onCancelPending("pw")).error).toBe(APPROVAL_TEXTS.wrongPassword);
    held.cancelPending.mockRejectedValueOnce(new Error("boom"));
    expect((await approvalHandlers(async () => "key", held, "x", ANY_KEY).onCancelPending("pw")).error).toBe(APPROVAL_TEXTS.cancelFailed);
  });
});

describe("an approval signs only as the account the page shows", () => {
  // Two wallets: the first's key opens in this tab, then another tab stores the second's.
  const FIRST_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  const FIRST = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
  const SECOND_KEY = `0x${"3a".repeat(32)}`;
  const held = () => ({
    balance: { balance: "", formatted: "", display: "5" },
    balanceStatus: "loaded" as const,
    dbcBalance: "1",
    dbcStatus: "loaded" as const,
    approve: vi.fn(async () => ({ success: true })),
    refresh: vi.fn(async () => {}),
    cancelPending: vi.fn(async () => ({ success: true })),
  });
  it.each<[string, string, () => Promise<string>, boolean]>([
    ["its own key, signed in", FIRST_KEY, async () => FIRST, true],
    ["its own key in lower case, signed in", FIRST_KEY, async () => FIRST.toLowerCase(), true],
    ["the key another tab stored", SECOND_KEY, async () => FIRST, false],
    // The other tab signed in with its key: the key is the account signed in, not the one shown.
    ["the key another tab stored, its account signed in", SECOND_KEY, () => addressOfKey(SECOND_KEY), false],
    ["its own key, another account signed in meanwhile", FIRST_KEY, () => addressOfKey(SECOND_KEY), false],
  ])("%s: signs %s", async (_name, storedKey, signedIn, signs) => {
    act(() => announceAccount(FIRST));
    const chain = held();
    const { result } = renderHook(() => useApproval({ unlockPrivateKey: async () => storedKey }, chain, FIRST));
    const session = await signedIn();
    act(() => announceAccount(session));
    const [approved, cancelled] = [await result.current.onApprove("pw", "1000"), await result.current.onCancelPending("pw")];
    const refused = { success: false, error: "The account changed in another tab: nothing was signed. Check the account shown and try again." };
    expect([approved, cancelled]).toEqual(signs ? [{ success: true }, { success: true }] : [refused, refused]);
    expect([chain.approve.mock.calls.length, chain.cancelPending.mock.calls.length]).toEqual(signs ? [1, 1] : [0, 0]);
  });
});

describe("ApproveModal", () => {
  const open = (onApprove = vi.fn(async () => ({ success: true })), extra = {}) => {
    const onClose = vi.fn();
    render(<ApproveModal isOpen onClose={onClose} onApprove={onApprove} onCancelPending={vi.fn(async () => ({ success: true }))} {...extra} />);
    fireEvent.change(screen.getByPlaceholderText("Enter your wallet password"), { target: { value: "pw" } });
    return { onApprove, onClose };
  };
  const confirm = () => fireEvent.click(screen.getByRole("button", { name: "Confirm Authorization" }));

  it("submits 10,000 by default, then closes 1.5 s after the success box", async () => {
    vi.useFakeTimers();
    const { onApprove, onClose } = open();
    await act(async () => confirm());
    expect(onApprove).toHaveBeenCalledWith("pw", "10000");
    expect(screen.getByRole("status").textContent).toBe("Authorization successful!");
    await act(async () => void vi.advanceTimersByTime(1499));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalled();
  });

  it("asks before Unlimited: declining keeps 10,000, accepting approves max", async () => {
    const { onApprove } = open();
    fireEvent.click(screen.getByRole("button", { name: "Unlimited" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("button", { name: "10,000" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Unlimited" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("any amount of points");
    fireEvent.click(screen.getByRole("button", { name: "Allow Unlimited" }));
    await act(async () => confirm());
    expect(onApprove).toHaveBeenCalledWith("pw", "max");
  });

  it.each([
    ["", null],
    ["-5", null],
    ["1500", "1500"],
    ["0", "0"],
  ])("a custom amount of %j approves %s", async (text, amount) => {
    const { onApprove } = open();
    fireEvent.click(screen.getByRole("button", { name: "Custom" }));
    fireEvent.change(screen.getByPlaceholderText("Enter allowance amount"), { target: { value: text } });
    await act(async () => confirm());
    if (amount === null) {
      expect(onApprove).not.toHaveBeenCalled();
      expect(screen.getByRole("alert").textContent).toBe("Please enter a valid allowance amount");
    } else expect(onApprove).toHaveBeenCalledWith("pw", amount);
  });

  it.each<[number | null, string]>([
    [0, "Current: Not authorized"],
    [null, "Current: Allowance unavailable"],
  ])("an allowance of %s reads %j in the header", (allowance, text) => {
    render(<ApproveModal isOpen onClose={() => {}} onApprove={vi.fn()} currentAllowance={allowance} />);
    expect(screen.getByTestId("approve-current").textContent).toBe(text);
  });

  it("names a receipt that did not come in time as the pending state", async () => {
    open(vi.fn(async () => ({ success: false, error: "x", code: "receipt-timeout" as const })));
    await act(async () => confirm());
    expect(screen.getByRole("alert").textContent).toMatch(/^Pending transaction detected!/);
    expect(screen.getByRole("button", { name: "Confirm Authorization" })).toHaveProperty("disabled", false);
  });
});
