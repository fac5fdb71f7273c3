// The shell's own commands (src/shell: logs, host queries, autostart and the crash-session
// credential) and the host functions the page calls through the same door.
import type { Command, NoArgs } from "./commandMap";
import { invokeCommand } from "./hostBridge";

export interface HostCommands {
  // shell/logs.cpp
  append_debug_log: Command<{ line: string }, unknown>;

  // shell/host_queries.cpp
  open_url: Command<{ url: string }, unknown>;
  get_hostname: Command<NoArgs, unknown>;
  get_home_dir: Command<NoArgs, unknown>;
  test_invoke: Command<NoArgs, unknown>;

  // shell/session_commands.cpp
  get_autostart: Command<NoArgs, unknown>;
  set_autostart: Command<{ enabled: boolean }, unknown>;
  load_crash_session: Command<NoArgs, string | null>;
  save_crash_session: Command<{ data: string }, unknown>;
  clear_crash_session: Command<NoArgs, unknown>;

  // host functions (host/bridge.cpp)
  "plugin:app|version": Command<NoArgs, string>;
  "plugin:window|set_title": Command<{ title: string }, unknown>;
  "plugin:window|destroy": Command<NoArgs, unknown>;
  // the file and path functions (inside the file-access scope: the conversations folder)
  "plugin:path|resolve_directory": Command<{ directory: "home" }, string>;
  "plugin:path|join": Command<{ paths: string[] }, string>;
  "plugin:fs|exists": Command<{ path: string }, boolean>;
  "plugin:fs|mkdir": Command<{ path: string; recursive: boolean }, null>;
  "plugin:fs|read_text_file": Command<{ path: string }, string>;
  "plugin:fs|write_text_file": Command<{ path: string; contents: string }, null>;
}

// The user's home folder, as the host names it ("" when it names none).
export async function getHomeDir(): Promise<string> {
  return String((await invokeCommand("get_home_dir")) ?? "");
}
