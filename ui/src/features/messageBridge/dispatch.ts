// The dispatch pass over the inbox: one message per conversation at a time (control
// messages are exempt), each id once, each message to the handler of its kind.
import type { Logger } from "../../lib/logger/logger";
import { controlKindOf, type ControlKind, type InboxMessage } from "./inbound";
import type { ProcessedIds } from "./bridgeMemory";

// The bridge's verdict on a control message: the service's mark (always, it was checked on
// arrival) and whether it is shown to come from the service itself or one of the
// account's phones (its content opened with the phone's key).
export interface ControlVerdict {
  fromService: true;
  fromOwnDevice: boolean;
}

export interface DispatchHandlers {
  control: (kind: ControlKind, message: InboxMessage, verdict: ControlVerdict) => Promise<unknown>;
  // The forward of a text message (injected; until it exists, the message waits).
  forward?: (message: InboxMessage) => Promise<unknown>;
}

export interface DispatchState {
  inbox: readonly InboxMessage[];
  activeSessionKeys: ReadonlyMap<string, string>; // message id → session key
  // The dispatched ids (bounded by their keeper).
  processed: Pick<ProcessedIds, "has" | "add">;
}

export interface DispatchDeps {
  sessionKeyOf: (message: InboxMessage) => string;
  remove: (id: string) => void;
  // A handler's promise ended, either way.
  settled?: (id: string) => void;
  handlers: DispatchHandlers;
  log: Logger;
}

const HANDLER_NAMES: Record<ControlKind, string> = {
  employee_notification: "handleEmployeeNotification",
  role_setup: "handleRoleSetup",
  cron_action: "handleCronRequest",
};

const EXEMPT: ReadonlySet<ControlKind> = new Set(["cron_action", "employee_notification"]);

export function dispatchPass(state: DispatchState, deps: DispatchDeps): void {
  const busy = new Set(state.activeSessionKeys.values());
  for (const message of state.inbox) {
    if (state.activeSessionKeys.has(message.id) || state.processed.has(message.id)) continue;
    const kind = controlKindOf(message);
    if (!kind || !EXEMPT.has(kind)) {
      const key = deps.sessionKeyOf(message);
      if (busy.has(key)) {
        deps.log.debug("Queueing message — session key occupied", { id: message.id, sessionKey: key });
        continue;
      }
      if (!kind && message.message_type === "text" && !deps.handlers.forward) continue; // waits for the forward
      busy.add(key);
    }
    state.processed.add(message.id, message.nonce);
    if (kind) {
      const name = HANDLER_NAMES[kind];
      const verdict: ControlVerdict = { fromService: true, fromOwnDevice: message.fromOwnDevice === true };
      void deps.handlers
        .control(kind, message, verdict)
        .catch((e) => deps.log.error(`${name} error`, { error: String(e) }))
        .finally(() => deps.settled?.(message.id));
    } else if (message.message_type === "text") {
      void deps.handlers
        .forward!(message)
        .catch((e) => deps.log.error("forward error", { error: String(e) }))
        .finally(() => deps.settled?.(message.id));
    } else {
      deps.log.info("Skipping non-text message", { id: message.id, type: message.message_type });
      deps.remove(message.id);
    }
  }
}
