// Why the gateway is offline, in the user's language: the last start's failure, or another
// program holding the gateway's port. Names the user did not write in that language (a
// program, a signal) sit in a direction isolate, so a right-to-left text keeps
// "python3 (PID 12)" whole and in its own order.
import type { ReactNode } from "react";
import { fillIsolated, fillText, type Translations } from "../../i18n";
import { signalLabel } from "../gateway/exitSignal";
import type { PortHolder } from "../gateway/gatewayCommands";
import type { GatewayFailureReason } from "../gateway/gatewaySlice";

// "python3 (PID 12)", "PID 12", or nothing when the system told neither.
function holderLabel({ name, pid }: PortHolder): string | null {
  const id = pid === null ? null : `PID ${pid}`;
  if (name && id) return `${name} (${id})`;
  return name || id;
}

export function portTakenText(holder: PortHolder, t: Translations): ReactNode {
  const program = holderLabel(holder);
  return program ? fillIsolated(t.botStatus.portTakenBy, { program }) : t.botStatus.portTaken;
}

// The failure's one line: the start's own error text, the gateway's exit code or the
// signal that ended it, the program on the port, what is missing when the panel has no
// gateway to start (and what to do), or the start that did not come up in time.
export function failureText(reason: GatewayFailureReason, t: Translations): ReactNode {
  switch (reason.kind) {
    case "error":
      return <bdi>{reason.text}</bdi>;
    case "exited":
      if (reason.code === null && reason.signal) return fillIsolated(t.botStatus.exitedBySignal, { signal: signalLabel(reason.signal) });
      return fillText(t.botStatus.exitedWithCode, { code: reason.code ?? "?" });
    case "portTaken":
      return portTakenText(reason.holder, t);
    case "gatewayMissing":
      return t.botStatus.gatewayNotIncluded;
    case "timeout":
      return t.botStatus.startTimedOut;
  }
}
