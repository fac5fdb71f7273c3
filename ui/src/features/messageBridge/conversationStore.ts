// The local log of each phone's bridged conversation: per device a folder under
// ~/.drumvale/conversations with messages.jsonl (one entry a line) and metadata.json.
// The disk is reached through the host's file and path functions, given at creation.

export interface ConversationEntry {
  id: string;
  type: "user" | "assistant";
  content: string;
  created_at: string;
  metadata?: Record<string, unknown>;
}

export interface ConversationMetadata {
  userId: string;
  deviceId: string;
  walletAddress: string;
  createdAt: string;
  updatedAt: string;
  messageCount: number;
}

// The host's file and path functions the store needs.
export interface ConversationFiles {
  homeDir: () => Promise<string>;
  join: (...parts: string[]) => Promise<string>;
  exists: (path: string) => Promise<boolean>;
  mkdir: (path: string) => Promise<void>; // with all missing parents
  readTextFile: (path: string) => Promise<string>;
  writeTextFile: (path: string, text: string) => Promise<void>;
}

export interface ConversationLog {
  log: (...args: unknown[]) => void;
  error: (...args: unknown[]) => void;
}

// A device id becomes a folder name only in this form (no separators, no dots).
const DEVICE_ID = /^[A-Za-z0-9_-]{1,128}$/;

export class ConversationStore {
  private base: string | null = null;
  private initialising: Promise<string> | null = null;
  // The tail of each device's appends: one append at a time per conversation.
  private readonly queues = new Map<string, Promise<unknown>>();

  constructor(
    private readonly files: ConversationFiles,
    private readonly now: () => Date = () => new Date(),
    private readonly out: ConversationLog = console,
  ) {}

  async init(): Promise<string> {
    if (this.base) return this.base;
    this.initialising ??= (async () => {
      try {
        const base = await this.files.join(await this.files.homeDir(), ".drumvale", "conversations");
        if (!(await this.files.exists(base))) await this.files.mkdir(base);
        this.out.log("[ConversationStore] Initialized at:", base);
        this.base = base;
        return base;
      } catch (error) {
        this.out.error("[ConversationStore] Failed to initialize:", error);
        throw error;
      } finally {
        this.initialising = null;
      }
    })();
    return this.initialising;
  }

  getConversationPath(deviceId: string): string {
    if (!this.base) throw new Error("Store not initialized");
    if (!DEVICE_ID.test(deviceId)) throw new Error(`Invalid device id: ${JSON.stringify(deviceId.slice(0, 140))}`);
    return `${this.base}/${deviceId}`;
  }

  async ensureConversationDir(deviceId: string): Promise<string> {
    await this.init();
    const dir = this.getConversationPath(deviceId);
    const media = `${dir}/media`;
    if (!(await this.files.exists(media))) await this.files.mkdir(media);
    return dir;
  }

  // Appends one entry; appends to the same conversation run one after the other.
  appendMessage(deviceId: string, entry: ConversationEntry): Promise<void> {
    const previous = this.queues.get(deviceId) ?? Promise.resolve();
    const next = previous.catch(() => undefined).then(() => this.appendNow(deviceId, entry));
    const tail = next.catch(() => undefined);
    this.queues.set(deviceId, tail);
    void tail.then(() => {
      if (this.queues.get(deviceId) === tail) this.queues.delete(deviceId);
    });
    return next;
  }

  private async appendNow(deviceId: string, entry: ConversationEntry): Promise<void> {
    try {
      const dir = await this.ensureConversationDir(deviceId);
      const file = `${dir}/messages.jsonl`;
      const line = `${JSON.stringify(entry)}\n`;
      const before = (await this.files.exists(file)) ? await this.files.readTextFile(file) : "";
      await this.files.writeTextFile(file, before + line);
      await this.updateMetadata(deviceId, entry);
    } catch (error) {
      this.out.error("[ConversationStore] Failed to save message:", error);
      throw error;
    }
  }

  async updateMetadata(deviceId: string, _entry: ConversationEntry): Promise<void> {
    const file = `${await this.ensureConversationDir(deviceId)}/metadata.json`;
    const now = this.now().toISOString();
    let meta: ConversationMetadata;
    try {
      const read = JSON.parse(await this.files.readTextFile(file)) as ConversationMetadata;
      if (typeof read !== "object" || read === null) throw new Error("not an object");
      meta = { ...read, updatedAt: now, messageCount: (Number(read.messageCount) || 0) + 1 };
    } catch {
      meta = { userId: deviceId, deviceId: "", walletAddress: "", createdAt: now, updatedAt: now, messageCount: 1 };
    }
    await this.files.writeTextFile(file, JSON.stringify(meta, null, 2));
  }

  // The entries, without those from the stop id on (when it is found past the first
  // place), and at most the last `limit` of them.
  async getMessages(deviceId: string, limit?: number, beforeId?: string): Promise<ConversationEntry[]> {
    await this.init();
    try {
      const file = `${this.getConversationPath(deviceId)}/messages.jsonl`;
      if (!(await this.files.exists(file))) return [];
      let entries = parseLines(await this.files.readTextFile(file));
      if (beforeId) {
        const at = entries.findIndex((e) => e.id === beforeId);
        if (at > 0) entries = entries.slice(0, at);
      }
      if (limit !== undefined && limit > 0 && entries.length > limit) entries = entries.slice(-limit);
      return entries;
    } catch (error) {
      this.out.error("[ConversationStore] Failed to read messages:", error);
      return [];
    }
  }
}

function parseLines(text: string): ConversationEntry[] {
  const entries: ConversationEntry[] = [];
  for (const line of text.trim().split("\n")) {
    if (!line.trim()) continue;
    try {
      const parsed: unknown = JSON.parse(line);
      if (typeof parsed === "object" && parsed !== null) entries.push(parsed as ConversationEntry);
    } catch {
      // A broken line is skipped; the others stand.
    }
  }
  return entries;
}
