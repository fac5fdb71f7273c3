// Summaries of long documents by the service's AI proxy: one call up to 600000
// characters, else one per piece and, when the joined summaries are still too long, one
// more over them. The prompts are the product's own texts.
import { proxyJson, type ServiceHttp } from "./serviceRequests";

export const PIECE_CHARS = 600000;
export const SUMMARY_MODEL = "gemini-3-flash-preview";

async function summaryCall(http: ServiceHttp, text: string, limit: number, lead?: string): Promise<string> {
  const system = lead
    ? `${lead}。请将内容摘要为 ${limit} 字以内的中文，保留关键数据和结论。`
    : `请将以下文档内容摘要为 ${limit} 字以内的中文，保留关键信息、数据和结论。`;
  const answer = await proxyJson(http, "/chat/completions", {
    model: SUMMARY_MODEL,
    messages: [
      { role: "system", content: system },
      { role: "user", content: text },
    ],
    max_tokens: 2048,
    stream: false,
  });
  if (!answer.ok) throw new Error(`Summary API failed: ${answer.status}`);
  const content = (answer.json as { choices?: Array<{ message?: { content?: unknown } }> } | null)?.choices?.[0]?.message?.content;
  return typeof content === "string" ? content : "";
}

export async function summariseDocument(http: ServiceHttp, text: string, filename: string, limit = 4000): Promise<string> {
  if (text.length <= PIECE_CHARS) return summaryCall(http, text, limit);
  const pieces: string[] = [];
  for (let i = 0; i < text.length; i += PIECE_CHARS) pieces.push(text.slice(i, i + PIECE_CHARS));
  const each = Math.floor(limit / pieces.length);
  const summaries: string[] = [];
  for (const [i, piece] of pieces.entries()) {
    summaries.push(await summaryCall(http, piece, each, `这是文档 "${filename}" 的第 ${i + 1}/${pieces.length} 部分`));
  }
  const joined = summaries.join("\n\n---\n\n");
  if (joined.length <= limit) return joined;
  return summaryCall(http, joined, limit, `以下是文档 "${filename}" 各段摘要的合并，请生成最终摘要`);
}
