// What the bridge remembers across reloads: the ids it has dispatched and the nonces of the
// sealed contents and files it has used (one list: a file's box served as a message, or the
// reverse, is caught as well). Whether sealed content may open depends on its nonce alone: a
// nonce in the list never opens again, whatever id the service delivers it under (the id
// stored beside it only names the earlier message in the log), so forgetting an old id can
// never reopen an old message or file. A message's nonce joins the list when the message is
// dispatched; until then it is held with the page only, so a message still waiting when the
// page reloads is let in once more. Both lists keep at most 5000 entries (past that the
// oldest go until 4000 remain) and nothing older than 30 days.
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
}

// The page's local storage.
export const localMemoryStore: MemoryStore = {
  load: () => localStorage.getItem(MEMORY_STORAGE_KEY),
  save: (text) => localStorage.setItem(MEMORY_STORAGE_KEY, text),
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
  private saveQueued = false;

  constructor(
    private readonly store: MemoryStore,
    private readonly now: () => number,
    private readonly log?: Logger,
  ) {
    this.load();
  }

  // The dispatched ids, as the dispatch pass uses them.
  readonly processed: ProcessedIds = {
    has: (id) => this.ids.has(id),
    add: (id, nonce) => {
      const fresh = !this.ids.has(id);
      if (fresh) this.ids.set(id, this.now());
      const used = nonce !== undefined && this.use(nonce, id);
      if (!fresh && !used) return;
      this.trim();
      this.save();
    },
    delete: (id) => {
      if (this.ids.delete(id)) this.save();
    },
  };

  // Lets sealed message content with `nonce` in under message `id`: answers the id of the
  // message it was used or let in under before (a replay, whatever the ids), else holds it
  // and answers null.
  admitNonce(nonce: string, id: string): string | null {
    const earlier = this.earlierOf(nonce);
    if (earlier === null) this.held.set(nonce, id);
    return earlier;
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
    const text = this.store.load();
    if (!text) return;
    try {
      const stored = JSON.parse(text) as Stored;
      for (const entry of Array.isArray(stored.processed) ? stored.processed : []) {
        if (Array.isArray(entry) && storableId(entry[0]) && typeof entry[1] === "number") this.ids.set(entry[0], entry[1]);
      }
      for (const entry of Array.isArray(stored.nonces) ? stored.nonces : []) {
        if (Array.isArray(entry) && typeof entry[0] === "string" && storableId(entry[1]) && typeof entry[2] === "number") {
          this.nonces.set(entry[0], { id: entry[1], at: entry[2] });
        }
      }
      this.trim();
    } catch (error) {
      this.log?.warn("The bridge's memory of processed messages could not be read; starting afresh", { error: String(error) });
    }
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
    const stored = {
      processed: [...this.ids].map(([id, at]) => [id, at]),
      nonces: [...this.nonces].map(([nonce, e]) => [nonce, e.id, e.at]),
    };
    try {
      this.store.save(JSON.stringify(stored));
    } catch (error) {
      this.log?.warn("The bridge's memory of processed messages could not be saved", { error: String(error) });
    }
  }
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
