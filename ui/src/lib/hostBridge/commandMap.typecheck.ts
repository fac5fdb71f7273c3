// Compile-time checks of the command map, made by the build's type check (tsc --noEmit
// over src/). Every call below must fail to compile: if one compiles, its directive is
// unused and the build fails. Nothing imports this file and nothing runs it.
import type { CommandResult } from "./commandMap";
import { invokeCommand } from "./hostBridge";

export function commandsTheMapRefuses(): void {
  // @ts-expect-error a name that is not in the map
  void invokeCommand("no_such_command");
  // @ts-expect-error a required argument left out
  void invokeCommand("set_run_mode");
  // @ts-expect-error an argument of the wrong type
  void invokeCommand("set_run_mode", { mode: "fast" });
  // @ts-expect-error a member the command does not take
  void invokeCommand("start_gateway", { foreground: false, force: true });
  // @ts-expect-error arguments to a command that takes none
  void invokeCommand("stop_gateway", { force: true });
}

// The answer's type is the command's.
export const portIsANumber: CommandResult<"get_next_available_port"> extends number ? true : never = true;
// @ts-expect-error the status is no text
export const statusIsNoText: CommandResult<"get_gateway_status"> extends string ? true : never = true;
