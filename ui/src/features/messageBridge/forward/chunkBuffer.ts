// The outgoing chunks of one reply stream: sealed first when the stream is sealed, sent in
// batches after 100 ms, at 10 chunks, or at once with the final chunk. A batch goes as a
// socket frame when the socket is up, else in one HTTP call, else chunk by chunk. Batches
// leave one after another, so the phone sees them in order.
import type { Logger } from "../../../lib/logger/logger";
import type { StreamEncryptor } from "./streamSealing";

export const FLUSH_DELAY_MS = 100;
export const FLUSH_AT_CHUNKS = 10;

export type OutgoingChunk = { chunk: string; done: boolean; encrypted?: true; seq?: number };

export interface ChunkTransport {
  // A "stream_chunks_batch" frame; false when the socket is not open.
  sendBatchFrame: (chunks: OutgoingChunk[]) => boolean;
  pushBatch: (chunks: OutgoingChunk[]) => Promise<unknown>;
  pushOne: (chunk: string, done: boolean, encrypted: boolean, seq: number) => Promise<unknown>;
}

// "plain": chunks go as text; "sealed": through the encryptor; "blocked": the phone has a
// key but sealing is impossible, so nothing goes.
export type StreamSealing = { mode: "plain" } | { mode: "sealed"; encryptor: StreamEncryptor } | { mode: "blocked" };

export class ChunkBuffer {
  private chunks: OutgoingChunk[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private sending: Promise<void> = Promise.resolve();
  private plainSeq = 0;
  private warned = false;

  constructor(
    private readonly sealing: StreamSealing,
    private readonly transport: ChunkTransport,
    private readonly log: Logger,
  ) {}

  put(text: string, done: boolean): void {
    const chunk = this.seal(text, done);
    if (!chunk) return;
    this.chunks.push(chunk);
    if (done || this.chunks.length >= FLUSH_AT_CHUNKS) {
      this.flush();
      return;
    }
    this.timer ??= setTimeout(() => this.flush(), FLUSH_DELAY_MS);
  }

  // Sends what is buffered; the answer settles when this batch has left.
  flush(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const batch = this.chunks;
    this.chunks = [];
    if (batch.length === 0) return this.sending;
    this.sending = this.sending.then(() => this.send(batch));
    return this.sending;
  }

  private seal(text: string, done: boolean): OutgoingChunk | null {
    if (this.sealing.mode === "plain") return { chunk: text, done, seq: this.plainSeq++ };
    if (this.sealing.mode === "sealed") {
      try {
        const sealed = this.sealing.encryptor.encryptChunk(text, done);
        return { chunk: sealed.ciphertext, done, encrypted: true, seq: sealed.seq };
      } catch (error) {
        this.log.error("Failed to seal stream chunk, nothing sent", { error: String(error) });
        return null;
      }
    }
    if (!this.warned) this.log.error("Stream cannot be sealed for this device, chunks withheld");
    this.warned = true;
    return null;
  }

  private async send(batch: OutgoingChunk[]): Promise<void> {
    const wire = batch.map((c) => (c.encrypted ? c : { chunk: c.chunk, done: c.done }));
    if (this.transport.sendBatchFrame(wire)) return;
    try {
      await this.transport.pushBatch(wire);
    } catch (error) {
      this.log.warn("Batch push failed, sending chunks one by one", { error: String(error) });
      for (const c of batch) {
        await this.transport.pushOne(c.chunk, c.done, c.encrypted === true, c.seq ?? 0).catch(() => undefined);
      }
    }
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
