import nacl from "tweetnacl";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { encodeBase64 } from "../../account/boxKeys";
import { ChunkBuffer, type ChunkTransport, type OutgoingChunk, type StreamSealing } from "./chunkBuffer";
import { GatewayMessageQueue } from "./messageQueue";
import { createStreamEncryptor, openStreamChunk } from "./streamSealing";
import type { InboxMessage } from "../inbound";

const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: vi.fn() };

function transport(opts: { socket?: boolean; batchFails?: boolean } = {}) {
  const sent: Array<{ via: string; chunks: OutgoingChunk[] }> = [];
  const t: ChunkTransport = {
    sendBatchFrame: (chunks) => (opts.socket ? (sent.push({ via: "socket", chunks }), true) : false),
    pushBatch: async (chunks) => {
      if (opts.batchFails) throw new Error("502");
      sent.push({ via: "batch", chunks });
    },
    pushOne: async (chunk, done, encrypted, seq) => void sent.push({ via: "one", chunks: [{ chunk, done, ...(encrypted ? { encrypted: true as const } : {}), seq }] }),
  };
  return { t, sent };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("ChunkBuffer", () => {
  it("waits 100 ms, sends at 10 chunks at once, and sends a final chunk at once", async () => {
    const { t, sent } = transport({ socket: true });
    const b = new ChunkBuffer({ mode: "plain" }, t, quiet);
    b.put("a", false);
    b.put("b", false);
    await vi.advanceTimersByTimeAsync(99);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map((s) => s.chunks.map((c) => c.chunk))).toEqual([["a", "b"]]);
    for (let i = 0; i < 10; i++) b.put(String(i), false);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent[1].chunks).toHaveLength(10);
    b.put("x", false);
    b.put("", true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent[2].chunks).toEqual([{ chunk: "x", done: false }, { chunk: "", done: true }]);
    await vi.advanceTimersByTimeAsync(500);
    expect(sent).toHaveLength(3);
  });

  it.each([
    ["socket up: one frame", { socket: true }, ["socket"]],
    ["socket down: one HTTP batch", {}, ["batch"]],
    ["batch refused: chunk by chunk", { batchFails: true }, ["one", "one"]],
  ])("%s", async (_name, opts, vias) => {
    const { t, sent } = transport(opts);
    const b = new ChunkBuffer({ mode: "plain" }, t, quiet);
    b.put("a", false);
    b.put("b", true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.via)).toEqual(vias);
  });

  it("seals each chunk in order so the phone can open it", async () => {
    const phone = nacl.box.keyPair();
    const panel = nacl.box.keyPair();
    const enc = createStreamEncryptor(encodeBase64(phone.publicKey), encodeBase64(panel.secretKey), "m");
    const { t, sent } = transport({ batchFails: true });
    const b = new ChunkBuffer({ mode: "sealed", encryptor: enc }, t, quiet);
    b.put("收到", false);
    b.put("done", true);
    await vi.advanceTimersByTimeAsync(0);
    const chunks = sent.flatMap((s) => s.chunks);
    expect(chunks.map((c) => [c.encrypted, c.seq, c.done])).toEqual([[true, 0, false], [true, 1, true]]);
    expect(chunks.map((c) => openStreamChunk(enc.header, { seq: c.seq!, ciphertext: c.chunk }, encodeBase64(phone.secretKey)))).toEqual(["收到", "done"]);
  });

  it("sends nothing when the stream cannot be sealed", async () => {
    const { t, sent } = transport({ socket: true });
    const blocked: StreamSealing = { mode: "blocked" };
    const b = new ChunkBuffer(blocked, t, quiet);
    b.put("secret", false);
    b.put("", true);
    await vi.advanceTimersByTimeAsync(200);
    expect(sent).toEqual([]);
  });
});

describe("GatewayMessageQueue", () => {
  const msg = (id: string) => ({ id }) as InboxMessage;

  it("refuses the eleventh message", () => {
    const q = new GatewayMessageQueue(() => 0);
    for (let i = 0; i < 10; i++) expect(q.enqueue(msg(`m${i}`))).toBe(true);
    expect(q.enqueue(msg("m10"))).toBe(false);
    expect(q.size).toBe(10);
  });

  it("drains into messages younger than 5 minutes and older ones, and empties", () => {
    let now = 0;
    const q = new GatewayMessageQueue(() => now);
    q.enqueue(msg("old"));
    now = 1000;
    q.enqueue(msg("young"));
    now = 300000;
    expect(q.drain()).toEqual({ fresh: [msg("young")], stale: [msg("old")] });
    expect(q.isEmpty()).toBe(true);
    q.enqueue(msg("x"));
    expect(q.flush()).toEqual([msg("x")]);
    expect(q.size).toBe(0);
  });
});
