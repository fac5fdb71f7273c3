'use strict';
// The phone's view of the reply streams it received: per message, the pieces as they came
// (socket frames or HTTP calls), opened with the phone's key when sealed.
const { openStream } = require('./phoneView.js');

// Chunks of one delivered entry, whatever road it took.
function chunksOf(entry) {
  const p = entry.payload || {};
  if (entry.kind === 'stream_chunks_batch' || entry.kind === 'stream_chunks') return Array.isArray(p.chunks) ? p.chunks : [];
  if (entry.kind === 'stream_chunk') return [p];
  return [];
}

// [{message_id, via, encrypted, requests, done, text, first_chunk_at}] of a phone, in the
// order the streams started. `text` is null when a sealed stream cannot be opened.
function streamsOf(entries, phoneSecretKey) {
  const streams = new Map();
  for (const entry of entries) {
    if (!String(entry.kind || '').startsWith('stream_')) continue;
    if (!streams.has(entry.message_id)) streams.set(entry.message_id, { message_id: entry.message_id, via: entry.via, header: null, encrypted: false, requests: 0, chunks: [], first_chunk_at: null });
    const s = streams.get(entry.message_id);
    s.requests += 1;
    if (entry.kind === 'stream_start') {
      s.encrypted = entry.payload && entry.payload.encrypted === true;
      s.header = entry.payload && entry.payload.stream_header;
      continue;
    }
    const chunks = chunksOf(entry);
    if (chunks.some((c) => c.chunk) && !s.first_chunk_at) s.first_chunk_at = entry.at;
    s.chunks.push(...chunks);
  }
  return [...streams.values()].map(({ header, chunks, ...s }) => {
    let text = null;
    try {
      text = s.encrypted ? openStream(header, chunks.map((c) => ({ seq: c.seq, ciphertext: c.chunk })), phoneSecretKey) : chunks.map((c) => c.chunk).join('');
    } catch (_) {
      text = null;
    }
    return { ...s, chunks: chunks.length, done: chunks.some((c) => c.done === true), text };
  });
}

module.exports = { streamsOf };
