// Which page of the panel takes each of the phones' messages. Every page of the panel (the
// window's, or each browser tab) runs a bridge and hears every message at the same moment;
// before one takes a message in, it claims it from the panel's one record (native
// `claim_message`), which grants each message to exactly one page. The page renews what it
// holds every quarter of the lease while it works, finishes a message once it is through
// with it (never granted again), and lets go of what it took in but never dispatched. A
// page that goes away mid-answer (reloaded, closed) lets go of what it holds as it goes;
// the panel tells every page (MESSAGE_RELEASED_EVENT), and the message is "retaken" at once
// by whichever page asks first (another tab, or this one's next load). Only a page that
// vanishes without a word (a killed browser) leaves its messages until its lease lapses.
import type { Logger } from "../../lib/logger/logger";

export type ClaimWord = "granted" | "retaken" | "renewed" | "held" | "done";

// The record's three commands, this page's id passed with each.
export interface ClaimCalls {
  claim: (messageId: string, pageId: string) => Promise<unknown>;
  release: (messageId: string, pageId: string) => Promise<unknown>;
  finish: (messageId: string, pageId: string) => Promise<unknown>;
}

export interface MessageClaims {
  // Asks for the message; "granted", "retaken" and "renewed" mean this page holds it now.
  claim: (messageId: string) => Promise<ClaimWord>;
  // When a page first took the message (ms since the epoch), as the last claim answered: a
  // page taking it up works on in the task folder begun then.
  firstTakenAt: (messageId: string) => number | undefined;
  // Gives up a message this page took in but will not answer (another page may take it).
  release: (messageId: string) => void;
  // This page is through with the message: no page takes it again.
  finish: (messageId: string) => void;
  // Renews every message held; answers those another page holds now (or that are done), as
  // after a restart of the panel, whose record starts empty.
  renew: () => Promise<string[]>;
  // How often renewals are due: a quarter of the record's lease.
  renewEveryMs: () => number;
  // Lets go of everything held (the page is going away).
  releaseAll: () => void;
}

// The panel's event when a holder let a message go: {"messageId"}.
export const MESSAGE_RELEASED_EVENT = "message-released";

export const takesIt = (word: ClaimWord): boolean => word === "granted" || word === "retaken" || word === "renewed";

const WORDS: ReadonlySet<string> = new Set(["granted", "retaken", "renewed", "held", "done"]);
// The renewal rhythm before the record has said its lease (the panel's compiled lease / 4).
export const DEFAULT_RENEW_MS = 30000;

// A page's id for the record: 128 random bits, new with every load.
export function newPageId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The claims of this page against the panel's record.
export class PanelClaims implements MessageClaims {
  private readonly held = new Set<string>();
  private readonly firstTaken = new Map<string, number>();
  private renewMs = DEFAULT_RENEW_MS;

  constructor(
    private readonly calls: ClaimCalls,
    private readonly log: Logger,
    readonly pageId: string = newPageId(),
  ) {}

  // A call that fails (the panel out of reach) takes nothing: the message is asked for again
  // at the next renewal or poll.
  async claim(messageId: string): Promise<ClaimWord> {
    let word: ClaimWord = "held";
    try {
      const answer = (await this.calls.claim(messageId, this.pageId)) as { claim?: unknown; leaseMs?: unknown; firstGrantedAt?: unknown } | null;
      if (typeof answer?.claim === "string" && WORDS.has(answer.claim)) word = answer.claim as ClaimWord;
      if (typeof answer?.firstGrantedAt === "number" && takesIt(word)) this.firstTaken.set(messageId, answer.firstGrantedAt);
      if (typeof answer?.leaseMs === "number" && answer.leaseMs >= 4) this.renewMs = Math.floor(answer.leaseMs / 4);
    } catch (error) {
      this.log.warn("Could not claim a message from the panel; asking again later", { id: messageId, error: String(error) });
    }
    if (takesIt(word)) this.held.add(messageId);
    else this.forget(messageId);
    return word;
  }

  firstTakenAt(messageId: string): number | undefined {
    return this.firstTaken.get(messageId);
  }

  private forget(messageId: string): boolean {
    this.firstTaken.delete(messageId);
    return this.held.delete(messageId);
  }

  release(messageId: string): void {
    if (!this.forget(messageId)) return;
    void this.calls.release(messageId, this.pageId).catch(() => undefined);
  }

  finish(messageId: string): void {
    this.forget(messageId);
    void this.calls.finish(messageId, this.pageId).catch(() => undefined);
  }

  // All at once: a round must end well within the lease.
  async renew(): Promise<string[]> {
    const words = await Promise.all([...this.held].map(async (id) => [id, await this.claim(id)] as const));
    const lost = words.filter(([, word]) => !takesIt(word));
    for (const [id, word] of lost) this.log.warn("A message this page held is no longer its own", { id, claim: word });
    return lost.map(([id]) => id);
  }

  renewEveryMs(): number {
    return this.renewMs;
  }

  releaseAll(): void {
    for (const id of [...this.held]) this.release(id);
  }
}

// The one page there is (tests, a bridge given no record): it takes every message.
export const soleClaims: MessageClaims = {
  claim: async () => "granted",
  firstTakenAt: () => undefined,
  release: () => undefined,
  finish: () => undefined,
  renew: async () => [],
  renewEveryMs: () => DEFAULT_RENEW_MS,
  releaseAll: () => undefined,
};
