// Role set-up: a message that gives the main agent a persona (SOUL.md in the main
// workspace) and the device a specialty, then reaches the agent as an ordinary message.
import { createLogger, type Logger } from "../../lib/logger/logger";
import { errorText } from "../../lib/errors/errorText";
import { type EmployeeCommands, type EmployeeInboxMessage, type EmployeeServiceClient } from "./types";

// The metadata members of a role set-up, taken off before the agent sees the message.
export const ROLE_SETUP_MEMBERS = ["role_setup", "soul_template", "specialty", "role_id", "role_name", "tips"] as const;

export interface RoleSetupDeps<M extends EmployeeInboxMessage> {
  service: Pick<EmployeeServiceClient, "updateDevice">;
  commands: Pick<EmployeeCommands, "writeWorkspaceTextFile" | "getHomeDir">;
  // The panel's own device, used when the message names none it arrived on.
  primaryDeviceId: () => string | null;
  // The bridge's streaming forward and its plain fallback.
  forwardStreaming: (message: M) => Promise<unknown>;
  forwardPlain: (message: M) => Promise<unknown>;
  log?: Logger;
}

// A copy of the message without the set-up members in its metadata.
export function withoutRoleSetup<M extends EmployeeInboxMessage>(message: M): M {
  const metadata = { ...(message.metadata ?? {}) };
  for (const member of ROLE_SETUP_MEMBERS) delete metadata[member];
  return { ...message, metadata };
}

// `fromOwnDevice` is the bridge's verdict on the sender: only the account's own devices
// may change the persona or the specialty; from anyone else the message is forwarded as
// plain chat with the set-up members removed.
export async function handleRoleSetup<M extends EmployeeInboxMessage>(
  message: M,
  fromOwnDevice: boolean,
  deps: RoleSetupDeps<M>,
): Promise<void> {
  const log = deps.log ?? createLogger("Device");
  const metadata = message.metadata ?? {};
  const soul = metadata.soul_template;
  const specialty = metadata.specialty;
  log.info("Handling role setup", { messageId: message.id, role_id: metadata.role_id, specialty });
  if (!fromOwnDevice) {
    log.warn("Role setup ignored: not sent by one of the account's devices", { messageId: message.id });
  } else {
    if (typeof soul === "string") {
      try {
        const home = (await deps.commands.getHomeDir()).replace(/\\/g, "/");
        await deps.commands.writeWorkspaceTextFile(`${home}/.drumvale/workspace/SOUL.md`, soul);
        log.info("SOUL.md written");
      } catch (error) {
        log.error("Failed to write SOUL.md", { error: errorText(error) });
      }
    }
    const device = message.device_id || deps.primaryDeviceId();
    if (typeof specialty === "string" && specialty !== "" && device) {
      try {
        await deps.service.updateDevice(device, { specialty });
        log.info("Device specialty updated", { device, specialty });
      } catch (error) {
        log.error("Failed to update device specialty", { error: errorText(error) });
      }
    }
  }
  const plain = withoutRoleSetup(message);
  try {
    await deps.forwardStreaming(plain);
  } catch (error) {
    log.warn("Role setup streaming failed, falling back", { error: errorText(error) });
    try {
      await deps.forwardPlain(plain);
    } catch (fallbackError) {
      log.error("Role setup forward fallback error", { error: errorText(fallbackError) });
    }
  }
}
