// The bridge across a change of the account signed in: nothing of the first account is let
// in, answered or asked for under the next, and its socket goes at once.
import { act, renderHook } from "@testing-library/react";
import nacl from "tweetnacl";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { announceAccount } from "../account/accountSession";
import { encodeBase64 } from "../account/boxKeys";
import { AUTH_TOKEN_KEY } from "../account/service/token";
import { DEVICE_ID_KEY, REGISTERED_SERVICES_KEY, REGISTRATIONS_OWNER_KEY } from "../deviceRegistration/registrations";
import type { ServerDevice } from "../deviceRegistration/types";
import { ACCOUNT_A, ACCOUNT_B } from "../employees/fakeEmployeeWorld";
import { MessageBridge, type BridgeDeps } from "./bridge";
import { encryptMessage } from "./boxMessages";
import { GatewayMessageQueue } from "./forward/messageQueue";
import type { InboxMessage, KeyPair, ServiceMessage } from "./inbound";

const pair = (): KeyPair => {
  const p = nacl.box.keyPair();
  return { publicKey: encodeBase64(p.publicKey), secretKey: encodeBase64(p.secretKey) };
};
const panel = pair();
const phoneA = pair();
const devicesOf: Record<string, ServerDevice[]> = {
  a: [
    { id: "pc-a", device_type: "desktop", encryption_public_key: panel.publicKey },
    { id: "phone-a", device_type: "mobile", encryption_public_key: phoneA.publicKey },
  ],
  b: [
    { id: "pc-b", device_type: "desktop", encryption_public_key: panel.publicKey },
    { id: "phone-b", device_type: "mobile", encryption_public_key: pair().publicKey },
  ],
};
const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };
const fromPhoneA = (id: string, text: string): ServiceMessage => ({
  id,
  from_device_id: "phone-a",
  message_type: "text",
  metadata: { encrypted: true },
  content: JSON.stringify(encryptMessage(text, panel.publicKey, phoneA.secretKey)),
});

// A gate each service call waits at while `held` is set.
function bridgeWorld(pending: ServiceMessage[]) {
  const state = { generation: 1, account: "a", held: null as Promise<void> | null };
  const frames: unknown[] = [];
  const targets: string[] = [];
  const wait = async () => void (await state.held);
  const deps: BridgeDeps = {
    service: {
      getMyDevices: async () => {
        const account = state.account;
        await wait();
        return { devices: devicesOf[account] };
      },
      getPendingMessages: async () => (await wait(), { messages: pending }),
      respondToMessage: async () => ({}),
    },
    keyPair: () => panel,
    deviceIds: () => ["pc-a"],
    primaryDeviceId: () => "pc-a",
    panelDeviceId: () => "pc-a",
    sessionKeyOf: (m) => `k:${m.from_device_id}`,
    readConversation: async () => [{ id: "x", type: "user", content: "the first account's talk", created_at: "t" }],
    sendFrame: (_type, fields) => (frames.push(fields), true),
    updateTargets: async (t) => void targets.push(t),
    // No forward: text messages wait in the inbox.
    handlers: { control: async () => {} },
    log: quiet,
    accountGeneration: () => state.generation,
  };
  const bridge = new MessageBridge(deps);
  const switchTo = (account: string) => {
    state.generation++;
    state.account = account;
    bridge.accountChanged();
  };
  return { bridge, state, frames, targets, switchTo };
}

describe("MessageBridge when the account changes", () => {
  it.each([
    ["a poll", (b: MessageBridge) => b.poll(() => true)],
    ["a socket message", (b: MessageBridge) => b.handleFrame({ type: "new_message", device_id: "pc-a", payload: { message: fromPhoneA("m1", "hi") } })],
    ["the known devices", (b: MessageBridge) => b.fetchKnownDevices()],
    ["a sync request", (b: MessageBridge) => b.handleFrame({ type: "sync_request", device_id: "pc-a", payload: { request_id: "r1", from_device_id: "phone-a" } })],
  ])("drops %s answered after another account signed in", async (_what, run) => {
    const w = bridgeWorld([fromPhoneA("m1", "hi")]);
    await w.bridge.fetchKnownDevices();
    const sentTargets = w.targets.length;
    let release!: () => void;
    w.state.held = new Promise((resolve) => (release = resolve));
    const late = run(w.bridge);
    w.switchTo("b");
    release();
    await late;
    expect([w.bridge.inbox, [...w.bridge.known.keys()], w.frames, w.targets.length]).toEqual([[], [], [], sentTargets]);
  });

  it("forgets the first account's phones and waiting messages; they come back with their account", async () => {
    const waiting = fromPhoneA("m1", "run the report");
    const w = bridgeWorld([waiting]);
    await w.bridge.fetchKnownDevices();
    await w.bridge.poll(() => true);
    expect(w.bridge.inbox.map((m: InboxMessage) => m.id)).toEqual(["m1"]);

    w.switchTo("b");
    expect([w.bridge.inbox, w.bridge.known.size]).toEqual([[], 0]);
    // The first account's phone is a stranger now: its sync request is refused.
    await w.bridge.handleFrame({ type: "sync_request", device_id: "pc-b", payload: { request_id: "r1", from_device_id: "phone-a" } });
    expect(w.frames).toEqual([
      { device_id: "pc-b", payload: { request_id: "r1", messages: [], has_more: false, error: "Sync not allowed for this device" } },
    ]);

    // Back to the first account: the message still pending on the service is let in again.
    w.switchTo("a");
    await w.bridge.poll(() => true);
    expect(w.bridge.inbox.map((m) => [m.id, m.decryptedContent])).toEqual([["m1", "run the report"]]);
  });
});

describe("the gateway message queue across accounts", () => {
  it("keeps the signed-in account's messages and, signed out, everything", () => {
    let account: string | null = ACCOUNT_A;
    const q = new GatewayMessageQueue(() => 0, () => account);
    q.enqueue({ id: "a1" } as InboxMessage);
    account = ACCOUNT_B.toLowerCase();
    q.enqueue({ id: "b1" } as InboxMessage);
    q.keepAccount(null);
    expect(q.size).toBe(2);
    q.keepAccount(ACCOUNT_A.toUpperCase().replace("0X", "0x"));
    expect(q.flush().map((m) => m.id)).toEqual(["a1"]);
  });
});

// The hook: the service client and the socket are fakes; the registrations are in local
// storage as the device registration leaves them.
const calls: Array<{ what: string; device?: string; token: string | null }> = [];
vi.mock("../account/service/api", () => {
  const token = () => localStorage.getItem("drumvale_auth_token");
  const record = (what: string, device?: string) => void calls.push({ what, device, token: token() });
  const api = {
    getMyDevices: async () => (record("devices"), { devices: token() === "tok-b" ? devicesOf.b : devicesOf.a }),
    getPendingMessages: async (device: string) => (record("pending", device), { messages: [] }),
    respondToMessage: async () => ({}),
    listDeviceEmployees: async () => ({ employees: [] }),
    getEmployeeTemplates: async () => ({ templates: [] }),
    sendDeviceHeartbeat: async () => ({}),
    updateDevice: async () => ({}),
    sendDeviceMessage: async () => ({}),
  };
  return { default: api, api, ownDeviceId: () => null };
});

class FakeSocket {
  static opened: FakeSocket[] = [];
  readyState = 0;
  closed = false;
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.opened.push(this);
  }
  send() {}
  close() {
    this.closed = true;
    this.readyState = 3;
  }
}

function signIn(token: string, address: string, device: string) {
  localStorage.setItem(AUTH_TOKEN_KEY, token);
  localStorage.setItem(REGISTRATIONS_OWNER_KEY, address.toLowerCase());
  localStorage.setItem(DEVICE_ID_KEY, device);
  localStorage.setItem(
    REGISTERED_SERVICES_KEY,
    JSON.stringify([{ drumvaleId: "native", deviceId: device, name: "Panel", status: "online", port: 18789 }]),
  );
}

describe("useMessageBridge across Close Wallet and another sign-in", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal("WebSocket", FakeSocket);
    FakeSocket.opened = [];
    calls.length = 0;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("drops the first account's socket at once and asks nothing of its devices with the next token", async () => {
    const { useMessageBridge } = await import("./useMessageBridge");
    signIn("tok-a", ACCOUNT_A, "pc-a");
    announceAccount(ACCOUNT_A);
    const hook = renderHook(() => useMessageBridge({ forward: async () => {} }));
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(FakeSocket.opened.map((s) => s.url)).toEqual([expect.stringContaining("token=tok-a")]);
    expect(calls).toContainEqual({ what: "pending", device: "pc-a", token: "tok-a" });

    // Close Wallet: the socket opened with the first token goes in the same moment.
    localStorage.removeItem(AUTH_TOKEN_KEY);
    act(() => announceAccount(null));
    expect(FakeSocket.opened[0].closed).toBe(true);

    // Another account signs in; for a while its registrations are still the first one's.
    const mark = calls.length;
    localStorage.setItem(AUTH_TOKEN_KEY, "tok-b");
    act(() => announceAccount(ACCOUNT_B));
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(FakeSocket.opened).toHaveLength(1);
    // The new account claims the registrations; its own device is served with its token.
    signIn("tok-b", ACCOUNT_B, "pc-b");
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(FakeSocket.opened.map((s) => s.url)).toEqual([expect.stringContaining("token=tok-a"), expect.stringContaining("token=tok-b")]);
    const after = calls.slice(mark);
    expect(after.filter((c) => c.what === "pending")).not.toHaveLength(0);
    expect(after.every((c) => c.token === "tok-b" && (c.device === undefined || c.device === "pc-b"))).toBe(true);
    hook.unmount();
  });
});
