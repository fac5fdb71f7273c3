// Turns the attachments of an inbound message into text for the agent (an image
// description, a transcript, a video description, a document's text or summary), saves
// each file into the agent's workspace and tells the agent where it lies. The texts are the
// product's own; keep them as they are.
import { decodeBase64, decodeUTF8, encodeBase64 } from "../../account/boxKeys";
import type { Logger } from "../../../lib/logger/logger";
import { summariseDocument } from "./documentSummary";
import { isEncryptedFileEnvelope, openInboundFile, type InboundFile } from "./fileEnvelope";
import { base64Part, cut, FILE_REFERENCE, LIMITS, messageTextOf, outputFolderFor, parseAttachments, type Attachment } from "./mediaMarkers";
import { downloadPath, MEDIA_REQUEST_LIMIT_MS, MEDIA_TIMEOUT_TEXT, proxyJson, requireToken, sendOnce, type ServiceHttp } from "./serviceRequests";
import { inTurns } from "./turns";
import type { MediaSource } from "./types";

export interface MediaCommands {
  saveMediaToWorkspace: (dataBase64: string, filename: string) => Promise<string>;
  extractDocumentText: (dataBase64: string, filename: string, mimeType: string) => Promise<{ text: string }>;
}

export interface MediaDeps {
  http: ServiceHttp;
  commands: MediaCommands;
  shrinkImage: (dataUrl: string) => Promise<string>;
  // The bridge's memory of used nonces (that of sealed messages, `BridgeMemory.rememberNonce`):
  // remembers a file's nonce and answers the id of the message it came under before (then
  // the file is a replay, whatever the ids), else null.
  rememberNonce: (nonce: string, messageId: string) => string | null;
  log: Logger;
}

// One pass over a message's attachments: whose they are, and the nonces of the files opened
// in this pass so far (a file given twice in one message is a replay too).
interface Pass {
  source: MediaSource;
  opened: Set<string>;
}

export const VISION_MODELS = ["gemini-3-flash-preview", "kimi-k2.5", "claude-haiku-4-5-20251001"];
const VISION_PROMPT = "请简洁描述这张图片的内容，200字以内。";
const VISION_UNAVAILABLE = "[图片处理服务暂时不可用，无法识别图片内容]";
const TEXT_TYPES = ["text/plain", "text/markdown", "text/html", "text/csv", "application/json", "text/xml", "application/xml", "text/javascript", "text/yaml"];

// The panel reads two documents at a time whatever is posted; a message's documents go to
// it two at a time too, so that the others' bodies wait here rather than in the panel.
export const DOCUMENTS_AT_ONCE = 2;

const contentOf = (json: unknown): unknown => (json as { choices?: Array<{ message?: { content?: unknown } }> } | null)?.choices?.[0]?.message?.content;

export async function processMediaInContent(text: string, source: MediaSource, deps: MediaDeps): Promise<string> {
  const attachments = parseAttachments(text);
  if (attachments.length === 0) return text;
  const message = messageTextOf(text);
  deps.log.info(`Processing ${attachments.length} media attachment(s)...`);
  const pass: Pass = { source, opened: new Set() };
  const documentTurns = inTurns(DOCUMENTS_AT_ONCE);
  const extractDocumentText: MediaCommands["extractDocumentText"] = (...args) => documentTurns(() => deps.commands.extractDocumentText(...args));
  const inTurn = { ...deps, commands: { ...deps.commands, extractDocumentText } };
  const results = await Promise.all(attachments.map((a) => processAttachment(a, pass, inTurn)));
  return [...(message ? [message] : []), ...results].join("\n\n");
}

async function processAttachment(attachment: Attachment, pass: Pass, deps: MediaDeps): Promise<string> {
  const { filename, mediaType } = attachment;
  try {
    let dataUrl = attachment.dataUrl;
    if (dataUrl.startsWith(FILE_REFERENCE)) {
      if (!pass.source.secretKey) return `[${mediaType}: ${filename} - 无法解密，缺少密钥]`;
      dataUrl = await downloadFile(dataUrl.slice(FILE_REFERENCE.length), attachment.mimeType, pass, deps);
    }
    const item = { ...attachment, dataUrl };
    const [saved, described] = await Promise.all([saveToWorkspace(item, deps), describe(item, deps)]);
    if (!saved) return described;
    return `${described}\n[文件已保存: ${saved}]\n[如需生成或加工文件，请保存到: ${outputFolderFor(saved)}]`;
  } catch (error) {
    deps.log.warn("Attachment processing failed", { filename, error: String(error) });
    return `[${mediaType}: ${filename} - 处理失败]`;
  }
}

async function saveToWorkspace(a: Attachment, deps: MediaDeps): Promise<string | null> {
  const data = base64Part(a.dataUrl);
  if (!data) return null;
  return deps.commands.saveMediaToWorkspace(data, a.filename).catch(() => null);
}

// A file the phone put on the service, opened when sealed. A phone with a published key
// must seal its files: plain bytes from it are refused. A sealed file this panel sealed (a
// reply file served back), or one whose nonce was used before (by any message, whatever its
// id, unless this same message opened it in an earlier pass) or earlier in this pass, is
// refused too.
async function downloadFile(fileId: string, mime: string, pass: Pass, deps: MediaDeps): Promise<string> {
  const { messageId, secretKey, senderPublicKey } = pass.source;
  const token = requireToken(deps.http);
  const response = await sendOnce(deps.http, downloadPath(deps.http.apiBase(), fileId), { method: "GET", headers: { Authorization: `Bearer ${token}` } }, MEDIA_REQUEST_LIMIT_MS, MEDIA_TIMEOUT_TEXT);
  if (!response.ok) throw new Error(`File download failed: ${response.status} ${await response.text().catch(() => "")}`);
  let bytes = new Uint8Array(await response.arrayBuffer());
  if (isEncryptedFileEnvelope(bytes)) {
    const ownEarlier = pass.source.opened;
    const remember = (nonce: string) => {
      if (pass.opened.has(nonce)) return messageId;
      pass.opened.add(nonce);
      if (ownEarlier?.has(nonce)) return null;
      const earlier = deps.rememberNonce(nonce, messageId);
      if (earlier === null) ownEarlier?.add(nonce);
      return earlier;
    };
    const file = openInboundFile(bytes, secretKey!, senderPublicKey, remember);
    if (!file.ok) throw refusal(file, messageId, fileId, deps.log);
    bytes = Uint8Array.from(file.bytes);
    deps.log.info("File decrypted");
  } else if (senderPublicKey) {
    throw new Error("Unsealed file from a device that seals its files");
  }
  return `data:${mime};base64,${encodeBase64(bytes)}`;
}

// Logs why a file was refused; answers the error that ends its attachment.
function refusal(file: Exclude<InboundFile, { ok: true }>, messageId: string, fileId: string, log: Logger): Error {
  if (file.refused === "reflected") {
    log.warn("Refusing a reflected file: this panel sealed it", { id: messageId, file: fileId });
    return new Error("File sealed by this panel");
  }
  log.warn("Refusing a replayed file: it was opened before", { id: messageId, file: fileId, earlier: file.earlier });
  return new Error("File opened before");
}

function describe(a: Attachment, deps: MediaDeps): Promise<string> {
  if (a.mediaType === "image") return describeImage(a, deps);
  if (a.mediaType === "audio") return transcribeAudio(a, deps);
  if (a.mediaType === "video") return describeVideo(a, deps);
  return documentText(a, deps);
}

async function describeImage(a: Attachment, deps: MediaDeps): Promise<string> {
  requireToken(deps.http);
  const url = await deps.shrinkImage(a.dataUrl).catch(() => a.dataUrl);
  let description = VISION_UNAVAILABLE;
  for (const model of VISION_MODELS) {
    try {
      const answer = await proxyJson(deps.http, "/chat/completions", {
        model,
        messages: [{ role: "user", content: [{ type: "text", text: VISION_PROMPT }, { type: "image_url", image_url: { url } }] }],
        max_tokens: 512,
        stream: false,
      });
      const content = answer.ok ? contentOf(answer.json) : null;
      if (typeof content === "string" && content) {
        description = cut(content, LIMITS.imageDescription);
        break;
      }
      deps.log.warn(`Vision model ${model} failed`, { status: answer.status });
    } catch (error) {
      deps.log.warn(`Vision model ${model} failed`, { error: String(error) });
    }
  }
  if (description.includes("不可用") || description.includes("失败")) return `[用户发送了图片 ${a.filename}，但图片识别服务暂时不可用。请告知用户稍后重试发送图片。]`;
  return `[图片: ${a.filename}]\n${description}`;
}

async function transcribeAudio(a: Attachment, deps: MediaDeps): Promise<string> {
  const token = requireToken(deps.http);
  const form = new FormData();
  form.append("file", new Blob([decodeBase64(base64Part(a.dataUrl) ?? "") as BlobPart], { type: a.mimeType }), a.filename || "audio.wav");
  form.append("model", "whisper-1");
  form.append("language", "zh");
  form.append("response_format", "json");
  const response = await sendOnce(deps.http, `${deps.http.apiBase()}/proxy/v1/audio/transcriptions`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form }, MEDIA_REQUEST_LIMIT_MS, MEDIA_TIMEOUT_TEXT);
  let transcript = "[音频转录失败]";
  if (response.ok) {
    const text = ((await response.json().catch(() => null)) as { text?: unknown } | null)?.text;
    transcript = cut(typeof text === "string" && text ? text : "[无内容]", LIMITS.audioTranscript);
  }
  if (transcript.includes("失败")) return "[用户发送了语音消息，但语音识别服务暂时不可用。请告知用户稍后重试。]";
  return `[语音: ${a.filename}]\n${transcript}`;
}

async function describeVideo(a: Attachment, deps: MediaDeps): Promise<string> {
  requireToken(deps.http);
  const answer = await proxyJson(deps.http, "/video/descriptions", { video: a.dataUrl, language: "zh" });
  let description = "[视频描述失败]";
  if (answer.ok) {
    const text = (answer.json as { description?: unknown } | null)?.description;
    description = cut(typeof text === "string" && text ? text : "[无描述]", LIMITS.videoDescription);
  }
  if (description.includes("失败")) return "[用户发送了视频，但视频识别服务暂时不可用。请告知用户稍后重试。]";
  return `[视频: ${a.filename}]\n${description}`;
}

async function documentText(a: Attachment, deps: MediaDeps): Promise<string> {
  try {
    const data = base64Part(a.dataUrl) ?? "";
    if (TEXT_TYPES.some((t) => a.mimeType.startsWith(t))) {
      const text = cut(decodeUTF8(decodeBase64(data)), LIMITS.documentText);
      if (text) return `[文件: ${a.filename}]\n${text}`;
    }
    const extracted = (await deps.commands.extractDocumentText(data, a.filename, a.mimeType)).text ?? "";
    if (extracted.length <= LIMITS.documentText) return `[文件: ${a.filename}]\n${extracted}`;
    deps.log.info("Document text too long, summarizing...");
    return `[文件: ${a.filename} (摘要)]\n${await summariseDocument(deps.http, extracted, a.filename, LIMITS.documentText)}`;
  } catch {
    return `[文档: ${a.filename} - 无法提取内容，请在设置中安装文档处理工具]`;
  }
}
