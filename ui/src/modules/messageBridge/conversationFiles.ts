// The conversation store's disk: the host's home folder; the files through the host's
// workspace text-file commands are not given to the page yet, so they fail until the
// host grants its file functions for the conversations folder.
import { invokeCommand } from "../hostBridge/hostBridge";
import type { ConversationFiles } from "./conversationStore";

const missing = async (): Promise<never> => {
  throw new Error("File access for conversations is not available");
};

export const hostConversationFiles: ConversationFiles = {
  homeDir: async () => String(await invokeCommand("get_home_dir")),
  join: async (...parts) => parts.join("/").replace(/\/+/g, "/"),
  exists: missing,
  mkdir: missing,
  readTextFile: missing,
  writeTextFile: missing,
};
