'use strict';
// The fake service's AI proxy (/proxy/v1/…), scriptable: vision models that fail, the
// transcript, the video description, the summary and the smart acknowledgement.
const DEFAULT_SCRIPT = {
  failingModels: [], // chat models answering 502
  vision: 'a picture', // content answered to a chat request that carries an image
  summary: 'a summary', // content answered to a summary request (gemini with a system prompt)
  ack: null, // content for the smart acknowledgement (deepseek-chat); null = 502
  transcript: 'hello', // `text` of a transcription; null = 502
  videoDescription: 'a video', // `description` of a video; null = 502
};
let script = { ...DEFAULT_SCRIPT };
const calls = [];

const chat = (content) => ({ choices: [{ message: { role: 'assistant', content } }] });

function setScript(values) {
  for (const [key, value] of Object.entries(values || {})) {
    if (!(key in DEFAULT_SCRIPT)) throw new Error(`unknown proxy script key: ${key}`);
    script[key] = value;
  }
}

// A /proxy/v1/… request; true when handled.
function handleProxy(method, path, body, send) {
  if (!path.startsWith('/proxy/v1/') || method !== 'POST') return false;
  const what = path.slice('/proxy/v1'.length);
  const model = body && body.model;
  calls.push({ path: what, model: model || null });
  if (what === '/chat/completions') {
    if (script.failingModels.includes(model)) return send(502, { error: `model ${model} unavailable` }), true;
    const messages = (body && body.messages) || [];
    if (model === 'deepseek-chat') return (script.ack === null ? send(502, { error: 'no ack' }) : send(200, chat(script.ack))), true;
    const hasImage = messages.some((m) => Array.isArray(m.content) && m.content.some((c) => c.type === 'image_url'));
    return send(200, chat(hasImage ? script.vision : script.summary)), true;
  }
  if (what === '/audio/transcriptions') return (script.transcript === null ? send(502, { error: 'down' }) : send(200, { text: script.transcript })), true;
  if (what === '/video/descriptions') return (script.videoDescription === null ? send(502, { error: 'down' }) : send(200, { description: script.videoDescription })), true;
  send(404, { error: `Not found: POST ${path}` });
  return true;
}

function reset() {
  script = { ...DEFAULT_SCRIPT };
  calls.length = 0;
}

module.exports = { handleProxy, setScript, reset, calls: () => calls.slice() };
