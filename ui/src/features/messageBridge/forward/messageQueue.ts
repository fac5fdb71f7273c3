// Messages that came while the gateway was known to be down. They were answered with the
// queue notice and left the inbox; the queue flush forwards them once the gateway runs.
// Each belongs to the account signed in when it came: when another account signs in, the
// earlier one's messages go (their answers could not reach its phones with this token).
import { currentAccount } from "../../account/accountSession";
import { accountKey, sameAccount } from "../../account/sameAccount";
import type { InboxMessage } from "../inbound";

export const QUEUE_CAPACITY = 10;
export const QUEUE_MAX_AGE_MS = 300000;

export interface QueuedMessage {
  msg: InboxMessage;
  queuedAt: number;
  // The address (lower case) of the account signed in when it came; null: none.
  account: string | null;
}

export class GatewayMessageQueue {
  private entries: QueuedMessage[] = [];

  constructor(
    private readonly now: () => number = Date.now,
    private readonly account: () => string | null = () => currentAccount().address,
  ) {}

  // False when the queue is full.
  enqueue(msg: InboxMessage): boolean {
    if (this.entries.length >= QUEUE_CAPACITY) return false;
    const account = this.account();
    this.entries.push({ msg, queuedAt: this.now(), account: account ? accountKey(account) : null });
    return true;
  }

  // `address` signed in: the messages of any other account go. Signed out (null), they wait
  // for the next account to decide.
  keepAccount(address: string | null): void {
    if (address === null) return;
    this.entries = this.entries.filter((e) => sameAccount(e.account, address));
  }

  // Empties the queue: the messages queued less than 5 minutes ago, and the older ones.
  drain(): { fresh: InboxMessage[]; stale: InboxMessage[] } {
    const now = this.now();
    const taken = this.entries;
    this.entries = [];
    const fresh = taken.filter((e) => now - e.queuedAt < QUEUE_MAX_AGE_MS).map((e) => e.msg);
    const stale = taken.filter((e) => now - e.queuedAt >= QUEUE_MAX_AGE_MS).map((e) => e.msg);
    return { fresh, stale };
  }

  flush(): InboxMessage[] {
    return this.drain().fresh;
  }

  get size(): number {
    return this.entries.length;
  }

  isEmpty(): boolean {
    return this.entries.length === 0;
  }
}

let shared: GatewayMessageQueue | null = null;

// The one queue of the interface, made on first use.
export function gatewayMessageQueue(): GatewayMessageQueue {
  shared ??= new GatewayMessageQueue();
  return shared;
}
