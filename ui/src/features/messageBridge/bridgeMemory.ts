// What the bridge remembers across reloads: the ids it has dispatched and the nonces of the
// sealed contents and files it has used (one list: a file's box served as a message, or the
// reverse, is caught as well). Whether sealed content may open depends on its nonce alone: a
// nonce in the list never opens again, whatever id the service delivers it under (the id
// stored beside it only names the earlier message in the log), so forgetting an old id can
// never reopen an old message or file. A message's nonce joins the list when the message is
// dispatched; until then it is held with the page only, so a message still waiting when the
// page reloads is let in once more. Both lists keep at most 5000 entries (past that the
// oldest go until 4000 remain) and nothing older than 30 days.
//
// The page's tabs (browser mode) share the stored memory, and each runs its bridge: a save
// first takes in what other tabs stored (their entries are never written away), and a tab
// takes in another's save before its next look at the memory, so a nonce used in any tab
// opens in none again. What a tab trimmed or let go itself stays gone. A message's held
// nonce stays with its own tab.
import type { Logger } from "../../lib/logger/logger";
import { PROCESSED_KEEP, PROCESSED_MAX } from "./processedIds";

export const MEMORY_STORAGE_KEY = "kestrun_bridge_seen";
export const MEMORY_MAX_AGE_MS = 30 * 24 * 3600 * 1000;
// The longest message id the bridge takes in, so the lists it stores stay within what
// local storage holds.
export const MESSAGE_ID_MAX_LENGTH = 128;
const storableId = (id: unknown): id is string => typeof id === "string" && id.length <= MESSAGE_ID_MAX_LENGTH;

// Where the memory lives between reloads.
export interface MemoryStore {
  load: () => string | null;
  save: (text: string) => void;
  // How many saves others (the page's other tabs) made so far; none: the store is this
  // memory's alone.
  savesElsewhere?: () => number;
}

// The saves of the other tabs, as their "storage" events tell (counted from the first look).
let otherTabSaves = 0;
let countingOtherTabSaves = false;
function countOtherTabSaves(): number {
  if (!countingOtherTabSaves && typeof window !== "undefined") {
    countingOtherTabSaves = true;
    window.addEventListener("storage", (event) => {
      if (event.key === MEMORY_STORAGE_KEY || event.key === null) otherTabSaves++;
    });
  }
  return otherTabSaves;
}

// The page's local storage, shared by its tabs.
export const localMemoryStore: MemoryStore = {
  load: () => localStorage.getItem(MEMORY_STORAGE_KEY),
  save: (text) => localStorage.setItem(MEMORY_STORAGE_KEY, text),
  savesElsewhere: countOtherTabSaves,
};

// A store that forgets with the page (tests, and a bridge given none).
export function volatileMemoryStore(): MemoryStore {
  let text: string | null = null;
  return { load: () => text, save: (t) => void (text = t) };
}

// The stored form: {processed: [[id, ms]], nonces: [[nonce, id, ms]]}, oldest first.
interface Stored {
  processed?: unknown;
  nonces?: unknown;
}

export interface ProcessedIds {
  has: (id: string) => boolean;
  // `nonce`: that of the message's sealed content, used up from now on.
  add: (id: string, nonce?: string) => void;
  delete: (id: string) => void;
}

export class BridgeMemory {
  private readonly ids = new Map<string, number>();
  private readonly nonces = new Map<string, { id: string; at: number }>();
  // Nonces of messages let into the inbox and not yet dispatched, with their ids.
  private readonly held = new Map<string, string>();
  // Ids this tab let go (a message put back for dispatch): another tab's copy of the list
  // does not bring them back.
  private readonly letGo = new Set<string>();
  // The keys of the stored lists as this tab last read or wrote them: an entry there that
  // this memory no longer holds was dropped here (trimmed, let go), not added by another tab.
  private lastStored: { ids: Set<string>; nonces: Set<string> } = { ids: new Set(), nonces: new Set() };
  // The stored text as this tab last read or wrote it (unchanged: nothing to take in).
  private lastText: string | null = null;
  private saveQueued = false;
  private savesSeen: number;

  constructor(
    private readonly store: MemoryStore,
    private readonly now: () => number,
    private readonly log?: Logger,
  ) {
    this.savesSeen = store.savesElsewhere?.() ?? 0;
    this.load();
  }

  // The dispatched ids, as the dispatch pass uses them.
  readonly processed: ProcessedIds = {
    has: (id) => {
      this.catchUp();
      return this.ids.has(id);
    },
    add: (id, nonce) => {
      this.catchUp();
      this.letGo.delete(id);
      const fresh = !this.ids.has(id);
      if (fresh) this.ids.set(id, this.now());
      const used = nonce !== undefined && this.use(nonce, id);
      if (!fresh && !used) return;
      this.trim();
      this.save();
    },
    delete: (id) => {
      this.letGo.add(id);
      if (this.ids.delete(id)) this.save();
    },
  };

  // Lets sealed message content with `nonce` in under message `id`: answers the id of the
  // message it was used or let in under before (a replay, whatever the ids), else holds it
  // and answers null. `sameIdAgain`: the message is taken over from a page of the panel that
  // went away before it was through (its record says so), and its nonce, used under this
  // very id alone, may open once more.
  admitNonce(nonce: string, id: string, sameIdAgain = false): string | null {
    const earlier = this.earlierOf(nonce);
    if (earlier !== null && !(sameIdAgain && earlier === id)) return earlier;
    this.held.set(nonce, id);
    return null;
  }

  // A message let in but not taken into the inbox after all (its id came meanwhile).
  releaseNonce(nonce: string): void {
    this.held.delete(nonce);
  }

  // Remembers that the sealed file with `nonce` was opened for message `id`. Answers the
  // id of the message its nonce came under before (a replay, whatever the ids), else null.
  rememberNonce(nonce: string, id: string): string | null {
    const earlier = this.earlierOf(nonce);
    if (earlier !== null) return earlier;
    this.use(nonce, id);
    this.trim();
    this.save();
    return null;
  }

  private earlierOf(nonce: string): string | null {
    this.catchUp();
    const used = this.nonces.get(nonce);
    if (used && this.now() - used.at <= MEMORY_MAX_AGE_MS) return used.id;
    return this.held.get(nonce) ?? null;
  }

  // Puts a nonce in the list (kept where it was when it is there already). Answers whether
  // the list changed.
  private use(nonce: string, id: string): boolean {
    this.held.delete(nonce);
    const used = this.nonces.get(nonce);
    if (used && this.now() - used.at <= MEMORY_MAX_AGE_MS) return false;
    this.nonces.delete(nonce);
    this.nonces.set(nonce, { id, at: this.now() });
    return true;
  }

  private trim(): void {
    const oldest = this.now() - MEMORY_MAX_AGE_MS;
    dropWhile(this.ids, (at) => at < oldest);
    dropWhile(this.nonces, (e) => e.at < oldest);
    if (this.ids.size > PROCESSED_MAX) dropFirst(this.ids, this.ids.size - PROCESSED_KEEP);
    if (this.nonces.size > PROCESSED_MAX) dropFirst(this.nonces, this.nonces.size - PROCESSED_KEEP);
  }

  private load(): void {
    try {
      this.lastText = this.store.load();
      this.takeIn(readStored(this.lastText));
    } catch (error) {
      this.log?.warn("The bridge's memory of processed messages could not be read; starting afresh", { error: String(error) });
    }
  }

  // Another tab saved since the last look: its entries join this memory.
  private catchUp(): void {
    const saves = this.store.savesElsewhere?.();
    if (saves === undefined || saves === this.savesSeen) return;
    this.savesSeen = saves;
    this.takeInStored();
  }

  // What is stored now joins this memory; unreadable, it is left for this tab's next write.
  private takeInStored(): void {
    const text = this.store.load();
    if (text === this.lastText) return;
    this.lastText = text;
    try {
      this.takeIn(readStored(text));
    } catch {
      // Written over by the next save.
    }
  }

  // Takes in the entries another tab added since this tab's last read or write.
  private takeIn(stored: StoredLists): void {
    const seen = this.lastStored;
    this.lastStored = { ids: new Set(stored.ids.keys()), nonces: new Set(stored.nonces.keys()) };
    for (const id of [...seen.ids, ...this.letGo]) stored.ids.delete(id);
    for (const nonce of seen.nonces) stored.nonces.delete(nonce);
    mergeOldestFirst(this.ids, stored.ids, (at) => at);
    mergeOldestFirst(this.nonces, stored.nonces, (e) => e.at);
    this.trim();
  }

  // Changes made in one go (a poll's messages) are written once, before the page's next task.
  private save(): void {
    if (this.saveQueued) return;
    this.saveQueued = true;
    queueMicrotask(() => {
      this.saveQueued = false;
      this.write();
    });
  }

  private write(): void {
    this.takeInStored();
    const stored = {
      processed: [...this.ids].map(([id, at]) => [id, at]),
      nonces: [...this.nonces].map(([nonce, e]) => [nonce, e.id, e.at]),
    };
    try {
      const text = JSON.stringify(stored);
      this.store.save(text);
      this.lastText = text;
      this.lastStored = { ids: new Set(this.ids.keys()), nonces: new Set(this.nonces.keys()) };
    } catch (error) {
      this.log?.warn("The bridge's memory of processed messages could not be saved", { error: String(error) });
    }
  }
}

interface StoredLists {
  ids: Map<string, number>;
  nonces: Map<string, { id: string; at: number }>;
}

// The stored form read; entries of the wrong shape are left out. Throws on text that is no JSON.
function readStored(text: string | null): StoredLists {
  const lists: StoredLists = { ids: new Map(), nonces: new Map() };
  if (!text) return lists;
  const stored = JSON.parse(text) as Stored;
  for (const entry of Array.isArray(stored.processed) ? stored.processed : []) {
    if (Array.isArray(entry) && storableId(entry[0]) && typeof entry[1] === "number") lists.ids.set(entry[0], entry[1]);
  }
  for (const entry of Array.isArray(stored.nonces) ? stored.nonces : []) {
    if (Array.isArray(entry) && typeof entry[0] === "string" && storableId(entry[1]) && typeof entry[2] === "number") {
      lists.nonces.set(entry[0], { id: entry[1], at: entry[2] });
    }
  }
  return lists;
}

// Puts the entries of `from` into `into`, the later time kept for a key both hold, and
// `into` ordered oldest first again.
function mergeOldestFirst<V>(into: Map<string, V>, from: Map<string, V>, at: (value: V) => number): void {
  let changed = false;
  for (const [key, value] of from) {
    const held = into.get(key);
    if (held !== undefined && at(held) >= at(value)) continue;
    into.set(key, value);
    changed = true;
  }
  if (!changed) return;
  const ordered = [...into].sort((a, b) => at(a[1]) - at(b[1]));
  into.clear();
  for (const [key, value] of ordered) into.set(key, value);
}

// Entries are kept oldest first, so trimming by age or count takes from the front.
function dropWhile<V>(map: Map<string, V>, old: (value: V) => boolean): void {
  for (const [key, value] of map) {
    if (!old(value)) return;
    map.delete(key);
  }
}

function dropFirst<V>(map: Map<string, V>, count: number): void {
  for (const key of map.keys()) {
    if (count-- <= 0) return;
    map.delete(key);
  }
}
