import { afterEach, describe, expect, it } from "vitest";
import { installMockHost } from "../../test/mockHost";
import { hostConversationFiles } from "./conversationFiles";
import { ConversationStore } from "./conversationStore";

// The host's functions over a map, answering as the native host does.
function hostDisk() {
  const files = new Map<string, string>();
  const dirs = new Set<string>();
  const host = installMockHost({
    "plugin:path|resolve_directory": (a) => (a.directory === "home" ? "/home/ann" : Promise.reject("unknown directory")),
    "plugin:path|join": (a) => (a.paths as string[]).join("/"),
    "plugin:fs|exists": (a) => files.has(a.path as string) || dirs.has(a.path as string),
    "plugin:fs|mkdir": (a) => (dirs.add(a.path as string), null),
    "plugin:fs|read_text_file": (a) => files.get(a.path as string) ?? Promise.reject(`failed to open file at path: ${a.path}`),
    "plugin:fs|write_text_file": (a) => (files.set(a.path as string, a.contents as string), null),
  });
  return { host, files, dirs };
}

const quiet = { log: () => {}, error: () => {} };
const base = "/home/ann/.drumvale/conversations";

afterEach(() => {
  delete window.__KESTRUN_HOST__;
});

describe("the conversation store through the host's file functions", () => {
  it("creates its folders with their parents, writes both files and reads the entries back", async () => {
    const { host, files } = hostDisk();
    const store = new ConversationStore(hostConversationFiles, () => new Date("2026-12-15T00:00:00Z"), quiet);
    const entry = { id: "m1", type: "user" as const, content: "你好", created_at: "t" };
    await store.appendMessage("phone-1", entry);
    expect(host.callsOf("plugin:path|join")).toEqual([{ paths: ["/home/ann", ".drumvale", "conversations"] }]);
    expect(host.callsOf("plugin:fs|mkdir")).toEqual([
      { path: base, recursive: true },
      { path: `${base}/phone-1/media`, recursive: true },
    ]);
    expect(files.get(`${base}/phone-1/messages.jsonl`)).toBe(`${JSON.stringify(entry)}\n`);
    expect(JSON.parse(files.get(`${base}/phone-1/metadata.json`)!).messageCount).toBe(1);
    expect(await store.getMessages("phone-1", 100)).toEqual([entry]);
  });

  it("a refused call rejects with the host's text", async () => {
    hostDisk();
    await expect(hostConversationFiles.readTextFile(`${base}/x/messages.jsonl`)).rejects.toBe(
      `failed to open file at path: ${base}/x/messages.jsonl`,
    );
  });

  it("outside the desktop host every call fails instead of reading nothing", async () => {
    await expect(hostConversationFiles.homeDir()).rejects.toThrow("File access needs the desktop host");
    await expect(hostConversationFiles.exists("/x")).rejects.toThrow("File access needs the desktop host");
  });
});
