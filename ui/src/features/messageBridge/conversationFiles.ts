// The conversation store's disk: the host's path functions (the home folder, joining) and
// its file functions, which the host allows below `~/.drumvale/conversations` only. Outside
// the desktop host there is no disk: every call fails.
import { invokeCommand, isDesktopHost } from "../../lib/hostBridge/hostBridge";
import type { CommandArgsParam, CommandName, CommandResult } from "../../lib/hostBridge/commandMap";
import type { ConversationFiles } from "./conversationStore";

async function hostCall<K extends CommandName>(cmd: K, ...args: CommandArgsParam<K>): Promise<CommandResult<K>> {
  if (!isDesktopHost()) throw new Error("File access needs the desktop host");
  return (await invokeCommand(cmd, ...args)) as CommandResult<K>;
}

export const hostConversationFiles: ConversationFiles = {
  homeDir: async () => String(await hostCall("plugin:path|resolve_directory", { directory: "home" })),
  join: async (...paths) => String(await hostCall("plugin:path|join", { paths })),
  exists: async (path) => (await hostCall("plugin:fs|exists", { path })) === true,
  mkdir: async (path) => void (await hostCall("plugin:fs|mkdir", { path, recursive: true })),
  readTextFile: async (path) => String(await hostCall("plugin:fs|read_text_file", { path })),
  writeTextFile: async (path, contents) => void (await hostCall("plugin:fs|write_text_file", { path, contents })),
};
