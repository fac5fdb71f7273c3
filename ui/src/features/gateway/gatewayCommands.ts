// The gateway's commands (src/gateway/commands.cpp) and the records the page reads of them.
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";

export interface GatewayStatus {
  running: boolean;
  native_running: boolean;
  pid: number | null;
  port: number | null;
  mode: string | null;
  // "42s", "3m 5s", "2h 10m"
  uptime: string | null;
  channels_connected: number;
  channels_total: number;
  version: string | null;
  daemon_installed: boolean;
  run_mode: string;
  container_count: number;
  containers_running: number;
  // Set when the port answers but no gateway is behind it: the program that holds it,
  // each part null when the system does not tell (a program of another user).
  port_taken?: PortHolder | null;
  // Where a start finds the gateway: "installed", "packaged" (the start installs it from the
  // panel's packaged resources) or "missing" (a panel built without the gateway package and
  // no Drumvale installed); null in Safe Mode.
  gateway_package?: "installed" | "packaged" | "missing" | null;
  // The number of the last "gateway-status" event sent before this answer was taken.
  seq?: number;
}

export interface PortHolder {
  pid: number | null;
  name: string | null;
}

export type RunMode = "native" | "container" | "sandbox";
export type DesiredGatewayState = "running" | "stopped" | "unknown";

// The arguments of both chat commands; messages is the JSON text of [{role, content}].
interface ChatArgs {
  port: number;
  messages: string;
  gatewayToken?: string;
  sessionKey?: string;
}

export interface GatewayCommands {
  // run mode
  get_run_mode: Command<NoArgs, unknown>;
  set_run_mode: Command<{ mode: RunMode }, unknown>;
  // any text; the store keeps only "running", "stopped" and "unknown"
  get_desired_gateway_state: Command<NoArgs, string>;

  // control
  stop_gateway: Command<NoArgs, unknown>;
  // restartAttempt: the auto-restart's start number (1 to 3), told back as the event "restarting"
  start_gateway: Command<{ foreground?: boolean; kestrunToken?: string; restartAttempt?: number }, unknown>;
  restart_gateway: Command<{ kestrunToken?: string }, unknown>;
  // the gateway's files take the signed-in account's token (none: removed); a running
  // gateway that worked with another account is restarted (account: the address signed in)
  switch_gateway_account: Command<{ kestrunToken?: string; account?: string }, { changed: boolean; restarted: boolean }>;
  get_gateway_status: Command<NoArgs, GatewayStatus>;
  is_gateway_port_alive: Command<NoArgs, unknown>;
  check_gateway_ready: Command<{ port: number }, unknown>;
  check_drumvale_status: Command<NoArgs, unknown>;
  get_gateway_token: Command<NoArgs, unknown>;

  // the gateway's command-line tool
  install_daemon: Command<NoArgs, unknown>;
  uninstall_daemon: Command<NoArgs, unknown>;
  get_gateway_logs: Command<{ lines?: number }, unknown>;
  read_drumvale_logs: Command<{ lines?: number }, unknown>;

  // session transcripts
  resolve_session_file: Command<{ sessionKey: string }, unknown>;
  read_session_lines: Command<{ filePath: string; offset: number }, unknown>;
  get_session_file_size: Command<{ filePath: string }, unknown>;

  // message records
  save_active_msg_meta: Command<{ data: string }, unknown>;
  read_active_msg_meta: Command<NoArgs, unknown>;
  clear_active_msg_meta: Command<NoArgs, unknown>;
  save_forwarded_subagent_runs: Command<{ data: string }, unknown>;
  read_forwarded_subagent_runs: Command<NoArgs, unknown>;
  read_subagent_runs: Command<NoArgs, unknown>;

  // which page of the panel takes a phone's message (messageBridge/messageClaims.ts)
  claim_message: Command<{ messageId: string; pageId: string }, unknown>;
  release_message: Command<{ messageId: string; pageId: string }, unknown>;
  finish_message: Command<{ messageId: string; pageId: string }, unknown>;

  // chat
  send_to_gateway: Command<ChatArgs, unknown>;
  send_to_gateway_stream: Command<ChatArgs & { messageId: string }, unknown>;
}

// The "gateway-status" event, sent by the native supervision of the gateway it launched
// (src/gateway/status_events.h): "started"; "ready" once it answers on its port; its end,
// "exited" on its own or "stopped" after a stop, with its code (null after a signal) and
// the last lines of its output; "restarting" when the auto-restart's start number
// `attempt` of `limit` begins, and "gave-up" when the last of them failed. `seq` numbers
// the events one after the other; a status answer carries the number of the last one
// sent before it.
export interface GatewayStatusEvent {
  state: "started" | "ready" | "exited" | "stopped" | "restarting" | "gave-up" | "account-restart";
  // Of "account-restart": the restart for the account signed in began, its start was made, or it failed.
  phase?: "begun" | "done" | "failed";
  seq?: number;
  pid?: number;
  code?: number | null;
  signal?: number;
  lastLines?: string[];
  attempt?: number;
  limit?: number;
  attempts?: number;
  error?: string;
}

// Whether the gateway's port answers (a failed question reads as a rejection).
export async function isGatewayPortAlive(): Promise<boolean> {
  return (await invokeCommand("is_gateway_port_alive")) === true;
}
