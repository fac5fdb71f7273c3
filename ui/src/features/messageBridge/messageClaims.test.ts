// Several pages of the panel (browser tabs), each with its bridge, sharing the stored memory
// and asking one record which page takes each message, as the panel's claim commands do.
import { describe, expect, it } from "vitest";
import type { ServerDevice } from "../deviceRegistration/types";
import { MessageBridge } from "./bridge";
import { encryptMessage } from "./boxMessages";
import { BridgeMemory, type MemoryStore } from "./bridgeMemory";
import { newPair } from "./forward/testHarness";
import type { DispatchHandlers } from "./dispatch";
import type { InboxMessage, ServiceMessage } from "./inbound";
import { PanelClaims, type ClaimCalls } from "./messageClaims";

const [panel, phoneKeys] = [newPair(), newPair()];
const devices: ServerDevice[] = [
  { id: "pc", device_type: "desktop", encryption_public_key: panel.publicKey },
  { id: "phone", device_type: "mobile", encryption_public_key: phoneKeys.publicKey },
];
const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };
const LEASE_MS = 1000;

// The panel's record as its commands answer (gateway/message_claims.h), on a clock the test moves.
function panelRecord() {
  const clock = { now: 0 };
  // The pages hearing the panel's "message-released" event.
  const released: ((id: string) => void)[] = [];
  const entries = new Map<string, { holder: string; until: number; done: boolean; first: number }>();
  const calls: ClaimCalls = {
    claim: async (id, page) => {
      const e = entries.get(id);
      const first = e?.first ?? 1_700_000_000_000 + clock.now;
      const answer = (claim: string) => ({ claim, leaseMs: LEASE_MS, firstGrantedAt: first });
      if (e?.done) return answer("done");
      if (e && e.holder && e.holder !== page && clock.now < e.until) return answer("held");
      entries.set(id, { holder: page, until: clock.now + LEASE_MS, done: false, first });
      return answer(!e ? "granted" : e.holder === page ? "renewed" : "retaken");
    },
    release: async (id, page) => {
      const e = entries.get(id);
      if (!e || e.done || e.holder !== page) return;
      e.holder = "";
      for (const tell of released) tell(id);
    },
    finish: async (id) => void entries.set(id, { holder: "", until: 0, done: true, first: 0 }),
  };
  // A panel started afresh: its record is empty.
  const restart = () => entries.clear();
  return { clock, calls, restart, released };
}

// The page's tabs: one stored text, each tab hearing of the others' saves.
function sharedStorage(tabs: number): MemoryStore[] {
  let text: string | null = null;
  const saves = Array.from({ length: tabs }, () => 0);
  return saves.map((_, me) => ({
    load: () => text,
    save: (t: string) => {
      text = t;
      saves[me]++;
    },
    savesElsewhere: () => saves.reduce((sum, n, i) => (i === me ? sum : sum + n), 0),
  }));
}

// A page: its bridge; `forward` decides how its forwards end (never, for a page mid-answer).
// `forward` null: the page's forward has not arrived yet (text messages wait in its inbox).
function page(record: ReturnType<typeof panelRecord>, store: MemoryStore, forward: ((m: InboxMessage) => Promise<unknown>) | null) {
  const forwarded: string[] = [];
  const taken: InboxMessage[] = [];
  const warned: string[] = [];
  const handlers: DispatchHandlers = { control: async () => {} };
  const bridge: MessageBridge = new MessageBridge({
    service: { getMyDevices: async () => ({ devices }), getPendingMessages: async () => ({ messages: [] }), respondToMessage: async () => undefined },
    keyPair: () => panel,
    deviceIds: () => ["pc"],
    primaryDeviceId: () => "pc",
    panelDeviceId: () => "pc",
    sessionKeyOf: (m) => `k:${m.id}`,
    readConversation: async () => [],
    sendFrame: () => true,
    updateTargets: async () => undefined,
    handlers,
    log: { ...quiet, warn: (m: string) => void warned.push(m) },
    memory: new BridgeMemory(store, () => record.clock.now),
    claims: new PanelClaims(record.calls, quiet),
  });
  const forwardTo = (f: (m: InboxMessage) => Promise<unknown>) => {
    handlers.forward = (m) => {
      forwarded.push(m.decryptedContent);
      taken.push(m);
      return f(m);
    };
    bridge.dispatch();
  };
  if (forward) forwardTo(forward);
  return { bridge, forwarded, taken, warned, forwardTo, hear: (m: ServiceMessage) => bridge.handleFrame({ type: "new_message", device_id: "pc", payload: { message: m } }) };
}

const sealed = (id: string, text: string): ServiceMessage => ({
  id, from_device_id: "phone", message_type: "text", metadata: { encrypted: true },
  content: JSON.stringify(encryptMessage(text, panel.publicKey, phoneKeys.secretKey)),
});
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the pages of the panel and the phones' messages", () => {
  it.each([2, 3])("%i pages hearing twenty messages at the same moment, or one after another, take each once", async (count) => {
    const record = panelRecord();
    const pages = sharedStorage(count).map((store) => page(record, store, async () => undefined));
    await Promise.all(pages.map((p) => p.bridge.fetchKnownDevices()));
    const messages = Array.from({ length: 20 }, (_, i) => sealed(`m${i}`, `text ${i}`));
    // The first ten reach every page together; the next ten one page after another.
    await Promise.all(messages.slice(0, 10).flatMap((m) => pages.map((p) => p.hear(m))));
    for (const m of messages.slice(10)) for (const p of pages) await p.hear(m);
    await settle();
    const taken = pages.flatMap((p) => p.forwarded).sort();
    expect(taken).toEqual(messages.map((_, i) => `text ${i}`).sort());
    expect(pages.flatMap((p) => p.warned)).toEqual([]);
  });

  it("a message whose page went away mid-answer is taken up once by another page; a finished one never", async () => {
    const record = panelRecord();
    const [storeA, storeB, storeC] = sharedStorage(3);
    const gone = page(record, storeA, () => new Promise(() => {})); // never answers: the page is closed
    const other = page(record, storeB, async () => undefined);
    await Promise.all([gone.bridge.fetchKnownDevices(), other.bridge.fetchKnownDevices()]);
    const m1 = sealed("m1", "mid-answer");
    await gone.hear(m1);
    await other.hear(m1);
    await other.bridge.askAgain(); // within the lease: still the closed page's
    expect([gone.forwarded, other.forwarded]).toEqual([["mid-answer"], []]);

    record.clock.now += LEASE_MS; // the closed page renews no more
    await other.bridge.askAgain();
    await settle();
    expect(other.forwarded).toEqual(["mid-answer"]);
    // It goes on in the task folder begun by the page that went away, and tells its gateway
    // stream from the one that page may have left running.
    const [before, after] = [gone.taken[0], other.taken[0]];
    expect([after.firstTakenAt, typeof before.firstTakenAt]).toEqual([before.firstTakenAt, "number"]);
    expect([before.streamTag, after.streamTag?.startsWith("m1#")]).toEqual([undefined, true]);

    // Finished by the page that took it up: no page takes it again, not even a new one.
    const late = page(record, storeC, async () => undefined);
    await late.bridge.fetchKnownDevices();
    record.clock.now += 10 * LEASE_MS;
    await late.hear(m1);
    await other.bridge.askAgain();
    expect([late.forwarded, other.forwarded]).toEqual([[], ["mid-answer"]]);
    // Its sealed content opens again only under its own id.
    await late.hear({ ...m1, id: "m9" });
    expect(late.forwarded).toEqual([]);
    expect(late.warned).toContain("Refusing a replayed message: its sealed content was opened before");
  });

  it("a page reloaded or closed mid-answer hands its message on at once, within the lease", async () => {
    const record = panelRecord();
    const [storeA, storeB, storeC] = sharedStorage(3);
    const leaving = page(record, storeA, () => new Promise(() => {})); // mid-answer when it goes
    const others = [page(record, storeB, async () => undefined), page(record, storeC, async () => undefined)];
    for (const p of others) record.released.push((id) => void p.bridge.takeUpReleased(id));
    await Promise.all([leaving, ...others].map((p) => p.bridge.fetchKnownDevices()));
    const m1 = sealed("m1", "while a page reloads");
    await leaving.hear(m1);
    for (const p of others) await p.hear(m1);
    expect(others.map((p) => p.forwarded)).toEqual([[], []]);

    leaving.bridge.claims.releaseAll(); // its "pagehide"; no time passes
    await settle();
    await settle();
    expect(others.flatMap((p) => p.forwarded)).toEqual(["while a page reloads"]);
    // Told again, or asked at the next round: nobody takes it a second time.
    for (const p of others) await p.bridge.takeUpReleased("m1");
    for (const p of others) await p.bridge.askAgain();
    expect(others.flatMap((p) => p.forwarded)).toEqual(["while a page reloads"]);
  });

  it("a message waiting in a page's inbox when the panel started afresh is answered by one page", async () => {
    const record = panelRecord();
    // The other page's save has not reached this one yet when it dispatches.
    const [storeA, storeB] = [sharedStorage(1)[0], sharedStorage(1)[0]];
    const waiting = page(record, storeA, null); // its forward not here yet
    const other = page(record, storeB, async () => undefined);
    await Promise.all([waiting.bridge.fetchKnownDevices(), other.bridge.fetchKnownDevices()]);
    const m1 = sealed("m1", "while the panel restarts");
    await waiting.hear(m1);
    record.restart();
    await other.hear(m1); // a poll of the other page, say: the empty record grants it
    await waiting.bridge.renewClaims();
    waiting.forwardTo(async () => undefined);
    await settle();
    expect([waiting.forwarded, other.forwarded]).toEqual([[], ["while the panel restarts"]]);
  });
});
