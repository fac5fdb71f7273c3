// The message bridge for the life of the window: the device socket, polling, known
// devices, the inbox and its dispatch, the employee sync, and the forward of text messages
// to the gateway with its side jobs (cron, crash recovery, token push). The forward and its
// side jobs are fetched apart, when the bridge mounts (lazyForwarding.ts).
import { useEffect, useRef } from "react";
import api from "../account/service/api";
import { currentEncryptionKeys } from "../account/boxKeys";
import { apiBase } from "../account/service/pageSettings";
import { getToken, isAuthenticated } from "../account/service/token";
import { loadWallet } from "../account/wallet";
import { currentRegistrations } from "../deviceRegistration/registrations";
import { employeeCommands } from "../employees/employeeCommands";
import { readPanelDeviceId } from "../employees/localEmployees";
import { useEmployeeSync } from "../employees/useEmployeeSync";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { createLogger } from "../../lib/logger/logger";
import { MessageBridge } from "./bridge";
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
import { Poller } from "./poller";
import { bridgeInboxDeviceIds, primaryDeviceId, sessionKeyForMessage } from "./routing";

export const KNOWN_DEVICES_INTERVAL_MS = 60000;
export const DEVICE_LIST_INTERVAL_MS = 1000;

export const conversationStore = new ConversationStore(hostConversationFiles);

export interface MessageBridgeOptions {
  // Replaces the forward of a text message to the gateway (tests).
  forward?: (message: InboxMessage) => Promise<unknown>;
}

const log = createLogger("Device");

export function useMessageBridge(options: MessageBridgeOptions = {}): void {
  const forward = useRef(options.forward).current;
  useEmployeeSync(employeeService, employeeCommands);
  useEffect(() => {
    let mounted = true;
    let deviceIds = bridgeInboxDeviceIds(currentRegistrations());
    const keyPair = () => currentEncryptionKeys();
    let socket: DeviceSocket | null = null;
    // The forward to the gateway, fetched once the bridge exists; a given one replaces it.
    // Until it is here the dispatch has no forward, so text messages wait in the inbox.
    const forwarding = lazyForwarding<Forwarding>({
      load: () => import("./forward/wiring").then(({ createForwarding }) => createForwarding(bridgeSide)),
      arrived: (f) => {
        f.start();
        if (forward) return;
        handlers.forward = (m) => f.forwardText(m);
        bridge.dispatch();
      },
      log,
    });
    const whenForwarding = <T>(use: (f: Forwarding) => T) => forwarding.ready().then(use);
    const forwardText = forward ?? ((m: InboxMessage) => whenForwarding((f) => f.forwardText(m)));
    const handlers: DispatchHandlers = {
      control: controlHandler({
        service: employeeService,
        commands: employeeCommands,
        primaryDeviceId: () => primaryDeviceId(currentRegistrations()),
        forward: forwardText,
        remove: (id) => bridge.remove(id),
        cron: (m) => whenForwarding((f) => f.handleCronRequest(m)),
        refreshDevices: () => void (deviceIds = bridgeInboxDeviceIds(currentRegistrations())),
        log,
      }),
      ...(forward ? { forward } : {}),
    };
    const bridge = new MessageBridge({
      service: api,
      keyPair,
      deviceIds: () => deviceIds,
      primaryDeviceId: () => primaryDeviceId(currentRegistrations()),
      panelDeviceId: readPanelDeviceId,
      sessionKeyOf: (m) => sessionKeyForMessage(m.from_device_id, m.receivedOnDeviceId, loadWallet()?.address ?? null),
      readConversation: (id, limit, before) => conversationStore.getMessages(id, limit, before),
      sendFrame: (type, fields) => socket?.send(type, fields) ?? false,
      updateTargets: (targets, senderDeviceId) => invokeCommand("update_kestrun_targets", { targets, senderDeviceId }),
      handlers,
      log,
      signedIn: isAuthenticated,
    });
    const bridgeSide: BridgeSide = {
      respond: (...args) => bridge.respond(...args),
      remove: (id) => bridge.remove(id),
      known: () => bridge.known,
      keyPair,
      sessionKeyOf: (m) => sessionKeyForMessage(m.from_device_id, m.receivedOnDeviceId, loadWallet()?.address ?? null),
      primaryDeviceId: () => primaryDeviceId(currentRegistrations()),
      inboxDeviceIds: () => deviceIds,
      socketConnected: () => socket?.connected ?? false,
      sendFrame: (type, fields) => socket?.send(type, fields) ?? false,
      taskStarted: (id, key) => void bridge.activeSessionKeys.set(id, key),
      taskEnded: (id) => {
        bridge.activeSessionKeys.delete(id);
        bridge.dispatch();
      },
      appendMessage: (deviceId, entry) => conversationStore.appendMessage(deviceId, entry),
      log,
    };
    // The crash recovery once, after the known devices were first filled. A forward that
    // failed to arrive is fetched again here.
    const fetchKnownDevices = async () => {
      forwarding.fetch();
      await bridge.fetchKnownDevices();
      if (bridge.known.size > 0) void whenForwarding((f) => f.sideTasks.scheduleRecovery());
    };
    forwarding.fetch();
    const poller = new Poller({
      poll: async () => {
        if (!isAuthenticated() || deviceIds.length === 0) return;
        await bridge.poll(() => mounted);
      },
      isConnected: () => socket?.connected ?? false,
      onError: () => {},
      log,
    });
    socket = new DeviceSocket({
      address: () => {
        const token = getToken();
        return token ? socketAddress(apiBase(), token) : null;
      },
      // The browser socket has the shape the class uses (its handlers take wider events).
      open: (url) => new WebSocket(url) as unknown as SocketLike,
      onFrame: (f) => void bridge.handleFrame(f),
      onConnectionChange: (connected) => poller.connectionChanged(connected),
      now: Date.now,
      log,
    });
    // The first connect and device fetch come after the page's own start-up lines.
    const first = setTimeout(() => {
      socket?.update(deviceIds, isAuthenticated());
      void fetchKnownDevices();
    }, 0);
    poller.start();
    const known = setInterval(() => void fetchKnownDevices(), KNOWN_DEVICES_INTERVAL_MS);
    const list = setInterval(() => {
      const next = bridgeInboxDeviceIds(currentRegistrations());
      if (next.join(",") !== deviceIds.join(",")) deviceIds = next;
      socket?.update(deviceIds, isAuthenticated());
    }, DEVICE_LIST_INTERVAL_MS);
    return () => {
      mounted = false;
      clearTimeout(first);
      clearInterval(known);
      clearInterval(list);
      poller.stop();
      socket?.stop();
      forwarding.stop();
      forwarding.current()?.stop();
    };
  }, []);
}
