import { describe, expect, it } from "vitest";
import { ConversationStore, type ConversationEntry, type ConversationFiles } from "./conversationStore";

// The host's files over a map; every operation yields to the event loop first, so that
// interleaved appends would lose lines if the store did not queue them.
function memoryFiles(home = "/home/u") {
  const files = new Map<string, string>();
  const dirs = new Set<string>();
  const tick = () => new Promise((r) => setTimeout(r, 0));
  const api: ConversationFiles = {
    homeDir: async () => home,
    join: async (...parts) => parts.join("/"),
    exists: async (p) => (await tick(), files.has(p) || dirs.has(p)),
    mkdir: async (p) => {
      await tick();
      const parts = p.split("/");
      for (let i = 2; i <= parts.length; i++) dirs.add(parts.slice(0, i).join("/"));
    },
    readTextFile: async (p) => {
      await tick();
      if (!files.has(p)) throw new Error(`No such file: ${p}`);
      return files.get(p)!;
    },
    writeTextFile: async (p, text) => void (await tick(), files.set(p, text)),
  };
  return { api, files, dirs };
}

const quiet = { log: () => {}, error: () => {} };
const at = () => new Date("2026-12-15T03:00:00.000Z");
const entry = (id: string, type: ConversationEntry["type"] = "user"): ConversationEntry => ({ id, type, content: `text ${id}`, created_at: "t" });
const dir = "/home/u/.drumvale/conversations/phone-1";

describe("ConversationStore", () => {
  it("creates the folder, media, one line and a metadata record at the first entry", async () => {
    const disk = memoryFiles();
    const store = new ConversationStore(disk.api, at, quiet);
    await store.appendMessage("phone-1", { ...entry("m1"), metadata: { a: 1 } });
    expect(disk.dirs.has(`${dir}/media`)).toBe(true);
    expect(disk.files.get(`${dir}/messages.jsonl`)).toBe(`${JSON.stringify({ ...entry("m1"), metadata: { a: 1 } })}\n`);
    expect(JSON.parse(disk.files.get(`${dir}/metadata.json`)!)).toEqual({
      userId: "phone-1", deviceId: "", walletAddress: "", createdAt: "2026-12-15T03:00:00.000Z", updatedAt: "2026-12-15T03:00:00.000Z", messageCount: 1,
    });
    expect(disk.files.get(`${dir}/metadata.json`)).toContain('\n  "userId"');
  });

  it("keeps every line of appends made at the same time, in call order", async () => {
    const disk = memoryFiles();
    const store = new ConversationStore(disk.api, at, quiet);
    await Promise.all(["a", "b", "c", "d"].map((id) => store.appendMessage("phone-1", entry(id))));
    expect((await store.getMessages("phone-1")).map((e) => e.id)).toEqual(["a", "b", "c", "d"]);
    expect(JSON.parse(disk.files.get(`${dir}/metadata.json`)!).messageCount).toBe(4);
  });

  it.each([
    ["no limit, no stop id", undefined, undefined, ["a", "b", "c", "d"]],
    ["limit keeps the last ones", 2, undefined, ["c", "d"]],
    ["stop id keeps those before it", undefined, "c", ["a", "b"]],
    ["stop id at the first entry keeps all", undefined, "a", ["a", "b", "c", "d"]],
    ["unknown stop id keeps all, cut to the limit", 3, "zz", ["b", "c", "d"]],
  ])("getMessages: %s", async (_name, limit, before, ids) => {
    const disk = memoryFiles();
    disk.files.set(`${dir}/messages.jsonl`, ["a", "b", "c", "d"].map((id) => JSON.stringify(entry(id))).join("\n") + "\n");
    const store = new ConversationStore(disk.api, at, quiet);
    expect((await store.getMessages("phone-1", limit, before)).map((e) => e.id)).toEqual(ids);
  });

  it("skips a broken line, replaces a broken metadata record, and reads nothing for a new device", async () => {
    const disk = memoryFiles();
    disk.files.set(`${dir}/messages.jsonl`, `${JSON.stringify(entry("a"))}\n{not json\n${JSON.stringify(entry("b"))}\n`);
    disk.files.set(`${dir}/metadata.json`, "{broken");
    const store = new ConversationStore(disk.api, at, quiet);
    expect((await store.getMessages("phone-1")).map((e) => e.id)).toEqual(["a", "b"]);
    await store.appendMessage("phone-1", entry("c"));
    expect(JSON.parse(disk.files.get(`${dir}/metadata.json`)!).messageCount).toBe(1);
    expect(await store.getMessages("phone-2")).toEqual([]);
  });

  it.each(["../etc", "a/b", "", "x".repeat(129), "dot.ted"])("refuses the device id %j as a folder", async (id) => {
    const disk = memoryFiles();
    const store = new ConversationStore(disk.api, at, quiet);
    await expect(store.appendMessage(id, entry("m"))).rejects.toThrow("Invalid device id");
    expect([...disk.files.keys()]).toEqual([]);
  });

  it("tries the initialisation again after a failure", async () => {
    const disk = memoryFiles();
    let fail = true;
    const home = disk.api.homeDir;
    disk.api.homeDir = async () => {
      if (fail) throw new Error("no home");
      return home();
    };
    const store = new ConversationStore(disk.api, at, quiet);
    await expect(store.init()).rejects.toThrow("no home");
    expect(() => store.getConversationPath("p")).toThrow("Store not initialized");
    fail = false;
    expect(await store.init()).toBe("/home/u/.drumvale/conversations");
  });
});
