// The message bridge for the life of the window: the device socket, polling, known
// devices, the inbox and its dispatch, the employee sync, and the forward of text messages
// to the gateway with its side jobs (cron, crash recovery, token push). The forward and its
// side jobs are fetched apart, when the bridge mounts (lazyForwarding.ts).
import { useEffect, useRef } from "react";
import api from "../account/service/api";
import { currentAccount, currentAccountGeneration } from "../account/accountSession";
import { currentEncryptionKeys } from "../account/boxKeys";
import { apiBase } from "../account/service/pageSettings";
import { getToken, isAuthenticated } from "../account/service/token";
import { loadWallet } from "../account/wallet";
import { currentRegistrations } from "../deviceRegistration/registrations";
import { employeeCommands } from "../employees/employeeCommands";
import { readPanelDeviceId } from "../employees/localEmployees";
import { useEmployeeSync } from "../employees/useEmployeeSync";
import { invokeCommand, isDesktopHost, listenEvent } from "../../lib/hostBridge/hostBridge";
import { createLogger } from "../../lib/logger/logger";
import { openWebSocket } from "../../lib/webSocket/openWebSocket";
import { useAppStore } from "../../store/appStore";
import { MessageBridge } from "./bridge";
import { BridgeMemory, localMemoryStore } from "./bridgeMemory";
import { ConversationStore } from "./conversationStore";
import { hostConversationFiles } from "./conversationFiles";
import { controlHandler } from "./controlHandlers";
import { DeviceSocket, type SocketLike } from "./deviceSocket";
import type { DispatchHandlers } from "./dispatch";
import { employeeService } from "./employeeService";
import type { BridgeSide, Forwarding } from "./forward/wiring";
import { socketAddress } from "./frames";
import type { InboxMessage } from "./inbound";
import { lazyForwarding } from "./lazyForwarding";
import { MESSAGE_RELEASED_EVENT, PanelClaims } from "./messageClaims";
import { Poller } from "./poller";
import { bridgeInboxDeviceIds, primaryDeviceId, sessionKeyForMessage } from "./routing";

export const KNOWN_DEVICES_INTERVAL_MS = 60000;
export const DEVICE_LIST_INTERVAL_MS = 1000;
// How often the page looks whether its claims are due for renewal.
export const CLAIMS_TICK_MS = 1000;

export const conversationStore = new ConversationStore(hostConversationFiles);

export interface MessageBridgeOptions {
  // Replaces the forward of a text message to the gateway (tests).
  forward?: (message: InboxMessage) => Promise<unknown>;
}

const log = createLogger("Device");

// What one mount of the bridge shares: whether it is still mounted, the inbox device ids
// and the device socket.
interface BridgeRun {
  mounted: boolean;
  deviceIds: string[];
  socket: DeviceSocket | null;
}

// Sends a frame on the run's device socket; false while there is none.
const socketSender = (run: BridgeRun): BridgeSide["sendFrame"] => (type, fields) => run.socket?.send(type, fields) ?? false;

type WhenForwarding = <T>(use: (f: Forwarding) => T | PromiseLike<T>) => Promise<T>;

const keyPair = () => currentEncryptionKeys();
const inboxDeviceIdsNow = () => bridgeInboxDeviceIds(currentRegistrations());
const primaryDevice = () => primaryDeviceId(currentRegistrations());
const sessionKeyOf = (m: InboxMessage) => sessionKeyForMessage(m.from_device_id, m.receivedOnDeviceId, loadWallet()?.address ?? null);

// The dispatch's handlers: control messages to the employee jobs and cron; text messages to
// the given forward, else (once it arrives) to the fetched one.
function dispatchHandlers(
  run: BridgeRun,
  forward: MessageBridgeOptions["forward"],
  whenForwarding: WhenForwarding,
  remove: (id: string) => unknown,
): DispatchHandlers {
  const forwardText = forward ?? ((m: InboxMessage) => whenForwarding((f) => f.forwardText(m)));
  return {
    control: controlHandler({
      service: employeeService,
      commands: employeeCommands,
      primaryDeviceId: primaryDevice,
      forward: forwardText,
      remove,
      cron: (m) => whenForwarding((f) => f.handleCronRequest(m)),
      refreshDevices: () => void (run.deviceIds = inboxDeviceIdsNow()),
      log,
    }),
    ...(forward ? { forward } : {}),
  };
}

// This page's claims on the phones' messages, against the panel's one record for its pages.
const panelClaims = () =>
  new PanelClaims(
    {
      claim: (messageId, pageId) => invokeCommand("claim_message", { messageId, pageId }),
      release: (messageId, pageId) => invokeCommand("release_message", { messageId, pageId }),
      finish: (messageId, pageId) => invokeCommand("finish_message", { messageId, pageId }),
    },
    log,
  );

function createBridge(run: BridgeRun, handlers: DispatchHandlers): MessageBridge {
  return new MessageBridge({
    service: api,
    keyPair,
    deviceIds: () => run.deviceIds,
    primaryDeviceId: primaryDevice,
    panelDeviceId: readPanelDeviceId,
    sessionKeyOf,
    readConversation: (id, limit, before) => conversationStore.getMessages(id, limit, before),
    sendFrame: socketSender(run),
    updateTargets: (targets, senderDeviceId) => invokeCommand("update_kestrun_targets", { targets, senderDeviceId }),
    handlers,
    log,
    signedIn: isAuthenticated,
    memory: new BridgeMemory(localMemoryStore, Date.now, log),
    accountGeneration: currentAccountGeneration,
    // Outside the host there is no panel to ask, and only this page.
    claims: isDesktopHost() ? panelClaims() : undefined,
  });
}

// What the forward and its side jobs use of the bridge.
function bridgeSideOf(run: BridgeRun, bridge: MessageBridge): BridgeSide {
  return {
    respond: (...args) => bridge.respond(...args),
    remove: (id) => bridge.remove(id),
    known: () => bridge.known,
    keyPair,
    sessionKeyOf,
    primaryDeviceId: primaryDevice,
    inboxDeviceIds: () => run.deviceIds,
    socketConnected: () => run.socket?.connected ?? false,
    sendFrame: socketSender(run),
    taskStarted: (id, key) => void bridge.activeSessionKeys.set(id, key),
    taskEnded: (id) => {
      bridge.activeSessionKeys.delete(id);
      bridge.dispatch();
    },
    appendMessage: (deviceId, entry) => conversationStore.appendMessage(deviceId, entry),
    rememberNonce: (nonce, id) => bridge.memory.rememberNonce(nonce, id),
    log,
  };
}

// The polling loop and the device socket (kept in `run`); polling stands in while the
// socket is down.
function connectBridge(run: BridgeRun, bridge: MessageBridge): Poller {
  const poller = new Poller({
    poll: async () => {
      if (!isAuthenticated() || run.deviceIds.length === 0) return;
      await bridge.poll(() => run.mounted);
    },
    isConnected: () => run.socket?.connected ?? false,
    onError: () => {},
    log,
  });
  run.socket = new DeviceSocket({
    address: () => {
      const token = getToken();
      return token ? socketAddress(apiBase(), token) : null;
    },
    open: openWebSocket<SocketLike>,
    onFrame: (f) => void bridge.handleFrame(f),
    onConnectionChange: (connected) => poller.connectionChanged(connected),
    now: Date.now,
    log,
  });
  return poller;
}

// The page's claims renewed (and messages other pages hold asked for again) at the pace the
// panel's lease asks; a page going away lets go of what it holds. Answers what stops it.
function keepClaims(run: BridgeRun, bridge: MessageBridge): () => void {
  // Each job runs one round at a time, the renewal never waiting for the other's.
  const every = (job: () => Promise<void>) => {
    let last = Date.now();
    let busy = false;
    return () => {
      if (busy || !run.mounted || Date.now() - last < bridge.claims.renewEveryMs()) return;
      busy = true;
      last = Date.now();
      void job().finally(() => void (busy = false));
    };
  };
  const renew = every(() => bridge.renewClaims());
  const askAgain = every(() => bridge.askAgain());
  const tick = setInterval(() => {
    renew();
    askAgain();
  }, CLAIMS_TICK_MS);
  const leaving = () => bridge.claims.releaseAll();
  window.addEventListener("pagehide", leaving);
  // Another page let a message go: taken up here at once rather than at the next round.
  let stopHearing: (() => void) | undefined;
  void listenEvent<{ messageId?: unknown }>(MESSAGE_RELEASED_EVENT, ({ payload }) => {
    if (run.mounted && typeof payload?.messageId === "string") void bridge.takeUpReleased(payload.messageId);
  }).then((off) => {
    if (run.mounted) stopHearing = off;
    else off();
  });
  return () => {
    clearInterval(tick);
    window.removeEventListener("pagehide", leaving);
    stopHearing?.();
  };
}

// The rhythm: the first connect and device fetch, polling, the known devices every 60 s and
// the device list every second. Answers what stops it.
function startRhythm(run: BridgeRun, poller: Poller, fetchKnownDevices: () => Promise<void>): () => void {
  // The first connect and device fetch come after the page's own start-up lines.
  const first = setTimeout(() => {
    run.socket?.update(run.deviceIds, isAuthenticated());
    void fetchKnownDevices();
  }, 0);
  poller.start();
  const known = setInterval(() => void fetchKnownDevices(), KNOWN_DEVICES_INTERVAL_MS);
  const list = setInterval(() => {
    const next = inboxDeviceIdsNow();
    if (next.join(",") !== run.deviceIds.join(",")) run.deviceIds = next;
    run.socket?.update(run.deviceIds, isAuthenticated());
  }, DEVICE_LIST_INTERVAL_MS);
  return () => {
    clearTimeout(first);
    clearInterval(known);
    clearInterval(list);
    poller.stop();
  };
}

// Follows the account signed in: at each change the bridge lets go of the earlier account
// at once (its known devices, inbox, queued messages, the devices served and the socket
// opened with its token), then, once the page has taken the change in (the registrations
// claimed by the new account), serves the new account's devices and learns its known
// devices. Answers what stops it.
function followAccount(run: BridgeRun, bridge: MessageBridge, forwarding: () => Forwarding | null, rejoin: () => void): () => void {
  let pending: ReturnType<typeof setTimeout> | undefined;
  const unsubscribe = useAppStore.subscribe((state, previous) => {
    if (state.accountSession.generation === previous.accountSession.generation) return;
    log.info("The account signed in changed; the bridge starts afresh for it");
    bridge.accountChanged();
    forwarding()?.accountChanged(currentAccount().address);
    run.deviceIds = [];
    run.socket?.update([], false);
    clearTimeout(pending);
    pending = setTimeout(rejoin, 0);
  });
  return () => {
    unsubscribe();
    clearTimeout(pending);
  };
}

// One mount of the bridge; answers its end.
function startBridge(forward: MessageBridgeOptions["forward"]): () => void {
  const run: BridgeRun = { mounted: true, deviceIds: inboxDeviceIdsNow(), socket: null };
  // The forward to the gateway, fetched once the bridge exists; a given one replaces it.
  // Until it is here the dispatch has no forward, so text messages wait in the inbox.
  const forwarding = lazyForwarding<Forwarding>({
    load: () => import("./forward/wiring").then(({ createForwarding }) => createForwarding(side)),
    arrived: (f) => {
      f.start();
      if (forward) return;
      handlers.forward = (m) => f.forwardText(m);
      bridge.dispatch();
    },
    log,
  });
  const whenForwarding: WhenForwarding = (use) => forwarding.ready().then(use);
  const handlers = dispatchHandlers(run, forward, whenForwarding, (id) => bridge.remove(id));
  const bridge = createBridge(run, handlers);
  const side = bridgeSideOf(run, bridge);
  // The crash recovery once, after the known devices were first filled. A forward that
  // failed to arrive is fetched again here.
  const fetchKnownDevices = async () => {
    forwarding.fetch();
    await bridge.fetchKnownDevices();
    if (bridge.known.size > 0) void whenForwarding((f) => f.sideTasks.scheduleRecovery());
  };
  forwarding.fetch();
  const poller = connectBridge(run, bridge);
  const stopRhythm = startRhythm(run, poller, fetchKnownDevices);
  const stopClaims = keepClaims(run, bridge);
  const stopFollowing = followAccount(run, bridge, () => forwarding.current(), () => {
    run.deviceIds = inboxDeviceIdsNow();
    run.socket?.update(run.deviceIds, isAuthenticated());
    void fetchKnownDevices();
  });
  return () => {
    run.mounted = false;
    stopFollowing();
    stopRhythm();
    stopClaims();
    run.socket?.stop();
    forwarding.stop();
    forwarding.current()?.stop();
  };
}

export function useMessageBridge(options: MessageBridgeOptions = {}): void {
  const forward = useRef(options.forward).current;
  useEmployeeSync(employeeService, employeeCommands);
  useEffect(() => startBridge(forward), []);
}
