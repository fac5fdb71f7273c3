// Media markers in an inbound text: "[media attached[ n/m]: name (mime) | data-URL or
// kestrun-file://id]". The texts below are the product's own; keep them as they are.
export type MediaType = "image" | "video" | "audio" | "document";

export interface Attachment {
  filename: string;
  mimeType: string;
  dataUrl: string;
  mediaType: MediaType;
}

const MARKER_SOURCE = String.raw`\[media attached(?:\s+\d+\/\d+)?:\s*(.+?)\s*\(([^)]+)\)\s*\|\s*((?:data:|kestrun-file:\/\/)[^\]]+)\]`;
const markers = () => new RegExp(MARKER_SOURCE, "g");

export const REQUEST_PREFIXES = ["请描述这张图片：", "请描述这个视频：", "请分析这张图片：", "请分析这个视频："];

export const LIMITS = { imageDescription: 500, audioTranscript: 2000, videoDescription: 800, documentText: 4000 } as const;
export const CUT_MARK = "...(已截断)";

export const cut = (text: string, limit: number): string => (text.length > limit ? text.slice(0, limit) + CUT_MARK : text);

export function mediaTypeOf(mime: string): MediaType {
  if (mime.startsWith("image/")) return "image";
  if (mime.startsWith("video/")) return "video";
  if (mime.startsWith("audio/")) return "audio";
  return "document";
}

export const hasMediaAttachments = (text: string): boolean => markers().test(text);

export function parseAttachments(text: string): Attachment[] {
  return [...text.matchAll(markers())].map((m) => ({ filename: m[1], mimeType: m[2], dataUrl: m[3], mediaType: mediaTypeOf(m[2]) }));
}

// The text without its markers, trimmed, and without a leading request prefix.
export function messageTextOf(text: string): string {
  const bare = text.replace(markers(), "").trim();
  const prefix = REQUEST_PREFIXES.find((p) => bare.startsWith(p));
  return prefix ? bare.slice(prefix.length).trim() : bare;
}

// The text as the conversation store keeps it: each marker shortened to its name and type.
export const shortenMediaMarkers = (text: string): string => text.replace(markers(), (_m, name: string, mime: string) => `[media: ${name} (${mime})]`);

export const replaceMediaMarkers = (text: string, by: string): string => text.replace(markers(), by);

// The Base64 part of a data URL (after the first comma), or null.
export function base64Part(dataUrl: string): string | null {
  const comma = dataUrl.indexOf(",");
  return dataUrl.startsWith("data:") && comma >= 0 && comma < dataUrl.length - 1 ? dataUrl.slice(comma + 1) : null;
}

export const FILE_REFERENCE = "kestrun-file://";

// The folder for the agent's outputs beside a saved file: its last component and the
// "from-app" folder before it replaced by "/from-ai/".
export function outputFolderFor(savedPath: string): string {
  return savedPath.replace(/[\\/]from-app[\\/][^\\/]*$/, "/from-ai/");
}
