import { describe, expect, it } from "vitest";
import { BridgeMemory, MEMORY_MAX_AGE_MS, MEMORY_STORAGE_KEY, localMemoryStore, volatileMemoryStore, type MemoryStore } from "./bridgeMemory";

const DAY = 24 * 3600 * 1000;
// Writes are gathered and made once the current run of work ends.
const written = () => Promise.resolve();

describe("the bridge's memory", () => {
  it("keeps processed ids and nonces across a reload", async () => {
    const store = volatileMemoryStore();
    const first = new BridgeMemory(store, () => 1000);
    first.processed.add("m1");
    expect(first.rememberNonce("n1", "m1")).toBeNull();
    await written();
    const reloaded = new BridgeMemory(store, () => 2000);
    expect(reloaded.processed.has("m1")).toBe(true);
    // A nonce used once never opens again, whatever the id.
    expect([reloaded.rememberNonce("n1", "m1"), reloaded.rememberNonce("n1", "m2"), reloaded.admitNonce("n1", "m1")]).toEqual(["m1", "m1", "m1"]);
    reloaded.processed.delete("m1");
    await written();
    expect(new BridgeMemory(store, () => 3000).processed.has("m1")).toBe(false);
  });

  it("past 5000 entries the oldest go until 4000 remain, for ids and nonces alike", async () => {
    let now = 0;
    const store = volatileMemoryStore();
    const memory = new BridgeMemory(store, () => now);
    for (let i = 0; i <= 5000; i++) {
      now = i;
      memory.processed.add(`m${i}`);
      memory.rememberNonce(`n${i}`, `m${i}`);
    }
    await written();
    const reloaded = new BridgeMemory(store, () => now);
    expect([reloaded.processed.has("m1000"), reloaded.processed.has("m1001"), reloaded.processed.has("m5000")]).toEqual([false, true, true]);
    expect([reloaded.rememberNonce("n1000", "x"), reloaded.rememberNonce("n1001", "x")]).toEqual([null, "m1001"]);
  });

  it("forgets what is older than 30 days", async () => {
    let now = 10 * DAY;
    const store = volatileMemoryStore();
    const memory = new BridgeMemory(store, () => now);
    memory.processed.add("old");
    memory.rememberNonce("n-old", "old");
    now += MEMORY_MAX_AGE_MS + 1;
    expect(memory.rememberNonce("n-old", "new")).toBeNull();
    memory.processed.add("new");
    await written();
    const reloaded = new BridgeMemory(store, () => now);
    expect([reloaded.processed.has("old"), reloaded.processed.has("new")]).toEqual([false, true]);
  });

  it("reads what is stored today: its ids stay processed, and its nonces never open again, under their own ids either", () => {
    const stored = JSON.stringify({ processed: [["m1", 500], ["m2", 600]], nonces: [["n1", "m1", 500], ["f1", "m2", 600]] });
    const memory = new BridgeMemory({ load: () => stored, save: () => {} }, () => 1000);
    expect([memory.processed.has("m1"), memory.processed.has("m2")]).toEqual([true, true]);
    expect([memory.admitNonce("n1", "m1"), memory.rememberNonce("f1", "m2"), memory.rememberNonce("n1", "x")]).toEqual(["m1", "m2", "m1"]);
  });

  it("keeps a message's nonce from its dispatch on; before that only with the page", async () => {
    const store = volatileMemoryStore();
    const memory = new BridgeMemory(store, () => 1000);
    expect([memory.admitNonce("held", "a"), memory.admitNonce("used", "b")]).toEqual([null, null]);
    // Held: a file or a second message with that nonce is a replay already.
    expect([memory.rememberNonce("held", "c"), memory.admitNonce("held", "d")]).toEqual(["a", "a"]);
    memory.processed.add("b", "used");
    await written();
    expect(JSON.parse(store.load()!)).toEqual({ processed: [["b", 1000]], nonces: [["used", "b", 1000]] });
    const reloaded = new BridgeMemory(store, () => 2000);
    expect([reloaded.admitNonce("held", "a"), reloaded.admitNonce("used", "b")]).toEqual([null, "b"]);
  });

  it.each([
    ["not JSON", "{", 1],
    ["members of the wrong shape", '{"processed":[[1,2],"x"],"nonces":{"a":1}}', 0],
  ])("starts afresh from %s", (_name, text, warned) => {
    const warnings: string[] = [];
    const log = { debug: () => {}, info: () => {}, warn: (m: string) => void warnings.push(m), error: () => {} };
    const memory = new BridgeMemory({ load: () => text, save: () => {} }, () => 0, log);
    expect(memory.processed.has("x")).toBe(false);
    memory.processed.add("x");
    expect([memory.processed.has("x"), warnings.length]).toEqual([true, warned]);
  });
});

// Two tabs of one page: one stored text; each tab hears of the other's saves.
function twoTabs(): [MemoryStore, MemoryStore] {
  let text: string | null = null;
  const saves = [0, 0];
  const tab = (me: 0 | 1): MemoryStore => ({
    load: () => text,
    save: (t) => {
      text = t;
      saves[me]++;
    },
    savesElsewhere: () => saves[1 - me],
  });
  return [tab(0), tab(1)];
}

describe("the bridge's memory across the page's tabs", () => {
  it("a nonce or id one tab used is refused by the other, and survives the other's save and a reload", async () => {
    const [one, two] = twoTabs();
    const first = new BridgeMemory(one, () => 1000);
    const second = new BridgeMemory(two, () => 1000);
    first.processed.add("m1", "n1");
    expect(first.rememberNonce("f1", "m1")).toBeNull();
    await written();
    // The second tab, opened before, hears of the save before its next look.
    expect([second.admitNonce("n1", "x"), second.rememberNonce("f1", "y"), second.processed.has("m1")]).toEqual(["m1", "m1", true]);
    second.processed.add("m2", "n2");
    await written();
    const reloaded = new BridgeMemory(one, () => 2000);
    expect([reloaded.admitNonce("n1", "x"), reloaded.admitNonce("n2", "x")]).toEqual(["m1", "m2"]);
  });

  it("a save takes in what another tab stored even before it heard of it", async () => {
    const [one, two] = twoTabs();
    const deaf = { ...two, savesElsewhere: undefined };
    const first = new BridgeMemory(one, () => 1000);
    const second = new BridgeMemory(deaf, () => 1500);
    first.processed.add("m1", "n1");
    await written();
    second.processed.add("m2", "n2");
    await written();
    expect(JSON.parse(one.load()!)).toEqual({ processed: [["m1", 1000], ["m2", 1500]], nonces: [["n1", "m1", 1000], ["n2", "m2", 1500]] });
  });

  it("an id this tab let go is not brought back by another tab's list; a held nonce stays with its tab", async () => {
    const [one, two] = twoTabs();
    const first = new BridgeMemory(one, () => 1000);
    const second = new BridgeMemory(two, () => 1000);
    first.processed.add("m1");
    await written();
    expect(second.processed.has("m1")).toBe(true);
    first.processed.delete("m1");
    second.processed.add("m2");
    await written();
    expect(first.processed.has("m1")).toBe(false);
    expect(second.admitNonce("held", "m3")).toBeNull();
    expect(first.admitNonce("held", "m4")).toBeNull();
  });

  it("the page's storage counts the other tabs' saves of the memory only", () => {
    const before = localMemoryStore.savesElsewhere!();
    for (const key of [MEMORY_STORAGE_KEY, "drumvale_wallet", null]) window.dispatchEvent(new StorageEvent("storage", { key }));
    expect(localMemoryStore.savesElsewhere!()).toBe(before + 2);
  });
});
