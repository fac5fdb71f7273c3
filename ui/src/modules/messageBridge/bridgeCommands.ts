// The native commands the message bridge's forward and side jobs call that no other area
// declares, typed for the command map.
import type { Command } from "../hostBridge/commandMap";

export interface DocumentTextResult {
  text: string;
  chars: number;
  tool_used: string;
  auto_installed: boolean;
}

export interface BridgeCommands {
  // src/workspace/documents
  extract_document_text: Command<{ dataBase64: string; filename: string; mimeType: string }, DocumentTextResult>;
  // src/sandbox/docker: the service token written into the gateway's configuration
  initialize_drumvale_config: Command<{ containerName: string | null; kestrunToken: string }, unknown>;
  // No native command has this name: the dispatcher answers "Command invoke_gateway_tool
  // not found", which switches the cron poll off.
  invoke_gateway_tool: Command<{ port: number; tool: string; action: string; args: string }, unknown>;
}
