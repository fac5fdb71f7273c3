// The one command the message bridge's side jobs call that no native area declares.
import type { Command } from "../../lib/hostBridge/commandMap";

export interface BridgeCommands {
  // No native command has this name: the dispatcher answers "Command invoke_gateway_tool
  // not found", which switches the cron poll off.
  invoke_gateway_tool: Command<{ port: number; tool: string; action: string; args: string }, unknown>;
}
