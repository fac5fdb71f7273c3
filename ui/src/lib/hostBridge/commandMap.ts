// Every command the page may call, with its arguments and its answer. Each area lists its
// own commands beside its slice; this interface joins them, so a name two areas declare
// differently, an unknown name or a wrong argument fails to compile.
//
// An answer is typed where the page reads it and `unknown` where nothing reads it.
import type { AccountCommands } from "../../features/account/accountCommands";
import type { ChannelsCommands } from "../../features/channels/channelsCommands";
import type { ConfigCommands } from "../../features/config/configCommands";
import type { DocumentCommands } from "../../features/documents/documentCommands";
import type { GatewayCommands } from "../../features/gateway/gatewayCommands";
import type { InstallCommands } from "../../features/install/installCommands";
import type { SandboxCommands } from "../../features/sandbox/sandboxCommands";
import type { SkillsCommands } from "../../features/skills/skillsCommands";
import type { EmployeesCommands } from "../../features/employees/employeeCommands";
import type { BridgeCommands } from "../../features/messageBridge/bridgeCommands";
import type { HostCommands } from "./hostCommands";

export interface CommandMap
  extends HostCommands,
    ConfigCommands,
    AccountCommands,
    InstallCommands,
    GatewayCommands,
    ChannelsCommands,
    SkillsCommands,
    SandboxCommands,
    EmployeesCommands,
    BridgeCommands,
    DocumentCommands {}

// One entry of the map.
export interface Command<Args, Result> {
  args: Args;
  result: Result;
}

// The arguments of a command that takes none.
export type NoArgs = Record<string, never>;

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]["args"];
export type CommandResult<K extends CommandName> = CommandMap[K]["result"];

// The argument list of invokeCommand after the name: optional when every member of the
// command's arguments is optional (or it takes none), required otherwise.
export type CommandArgsParam<K extends CommandName> = {} extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];
