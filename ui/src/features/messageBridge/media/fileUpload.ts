// Uploads of reply files to the service: sealed for the phone when it has a key (never
// plain then), as a multipart form, ending after 120 s; the link is kept only when it
// stays on the service's origin.
import { decodeBase64 } from "../../account/boxKeys";
import type { Logger } from "../../../lib/logger/logger";
import { encryptFileBytes } from "./fileEnvelope";
import { downloadLink, requireToken, sendOnce, UPLOAD_LIMIT_MS, UPLOAD_TIMEOUT_TEXT, type ServiceHttp } from "./serviceRequests";
import type { FileKeys } from "./types";
import type { WorkspaceFileData as WorkspaceFile } from "../../employees/employeeCommands";

export const SEALED_FILE_MIME = "application/x-kestrun-encrypted";

export interface Uploaded {
  filename: string;
  link: string;
}

export async function uploadBytes(http: ServiceHttp, bytes: Uint8Array, filename: string, mime: string, keys: FileKeys | null, log: Logger): Promise<Uploaded> {
  const token = requireToken(http);
  let body = bytes;
  let type = mime;
  if (keys) {
    body = encryptFileBytes(bytes, keys.recipientPublicKey, keys.senderSecretKey);
    type = SEALED_FILE_MIME;
    log.info("File E2E encrypted before upload", { filename });
  }
  const form = new FormData();
  form.append("file", new Blob([body as BlobPart], { type }), filename);
  form.append("source", "drumvale");
  const response = await sendOnce(http, `${http.apiBase()}/files/upload`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form }, UPLOAD_LIMIT_MS, UPLOAD_TIMEOUT_TEXT);
  if (!response.ok) throw new Error(`Upload failed: ${response.status} ${await response.text().catch(() => "")}`);
  const answer = (await response.json()) as { id?: string; filename?: string; url?: string };
  const link = typeof answer.url === "string" ? downloadLink(http.apiBase(), answer.url) : null;
  if (!link) throw new Error("Upload answered a link outside the service");
  return { filename: answer.filename || filename, link };
}

// A markdown file goes as text: its extension becomes "txt", its type "text/plain".
export function uploadForm(file: WorkspaceFile): { filename: string; mime: string } {
  if (/\.(md|markdown)$/i.test(file.filename)) return { filename: file.filename.replace(/\.(md|markdown)$/i, ".txt"), mime: "text/plain" };
  return { filename: file.filename, mime: file.mime_type };
}

export const markdownLink = (u: Uploaded): string => `[${u.filename}](${u.link})`;

export const fileBytes = (file: WorkspaceFile): Uint8Array => decodeBase64(file.data_base64);
