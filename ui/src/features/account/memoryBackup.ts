// The cloud memory backup's service calls. They use the transport and the stored token
// directly (no refresh, no retry after 401, no expiry or allowance events).
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { lostAnswer } from "./service/resultUnknown";
import { apiBase } from "./service/pageSettings";
import { getToken } from "./service/token";
import { customFetch, type FetchOptions } from "./service/transport";

export interface MemorySubscription {
  status: string;
  next_billing_at?: string;
  [key: string]: unknown;
}
export interface MemoryBackupRecord {
  id: string | number;
  created_at: string;
  file_count: number;
  total_size: number;
  content_hash: string;
}
export interface BackupResult {
  success: boolean;
  status?: "ready" | "no_change" | "empty";
  backup?: MemoryBackupRecord;
  error?: string;
}
interface Collected {
  encrypted_path: string;
  content_hash: string;
  file_count: number;
  total_size: number;
  status?: string;
}

const NOT_AUTHENTICATED = "Not authenticated";

// A request that changes state and loses its answer fails with `ResultUnknownError`.
function call(path: string, token: string, options: FetchOptions = {}): Promise<Response> {
  const sent = customFetch(`${apiBase()}${path}`, { ...options, headers: { ...options.headers, Authorization: `Bearer ${token}` } });
  return sent.catch((error) => Promise.reject(lostAnswer(options.method ?? "GET", error)));
}
const bodyOf = (response: Response) => response.json().catch(() => null);

export async function getMemorySubscription(): Promise<MemorySubscription | null> {
  const token = getToken();
  if (!token) return null;
  try {
    const response = await call("/memory/subscribe", token);
    const body = await bodyOf(response);
    return response.ok && body && body.status !== "none" ? body : null;
  } catch {
    return null;
  }
}

export async function subscribeMemoryBackup(): Promise<MemorySubscription> {
  const token = getToken();
  if (!token) throw new Error(NOT_AUTHENTICATED);
  const response = await call("/memory/subscribe", token, { method: "POST" });
  const body = await bodyOf(response);
  if (response.status === 402) throw new Error(body?.error === "insufficient_allowance" ? "insufficient_allowance" : "insufficient_points");
  if (response.status === 409) throw new Error("already_active");
  if (!response.ok) throw new Error((typeof body?.error === "string" && body.error) || "Failed to subscribe");
  return body;
}

export async function cancelMemorySubscription(): Promise<void> {
  const token = getToken();
  if (!token) throw new Error(NOT_AUTHENTICATED);
  const response = await call("/memory/subscribe", token, { method: "DELETE" });
  if (!response.ok) throw new Error("Failed to unsubscribe");
}

export async function listMemoryBackups(limit = 20): Promise<MemoryBackupRecord[]> {
  const token = getToken();
  if (!token) return [];
  try {
    const response = await call(`/memory/list?limit=${limit}`, token);
    const body = await bodyOf(response);
    return response.ok && Array.isArray(body?.backups) ? body.backups : [];
  } catch {
    return [];
  }
}

// Collects and seals the memory files, uploads them and registers the upload. A failing
// command rejects with its own text.
export async function backupMemoryNow(walletKey: string, lastHash: string | null): Promise<BackupResult> {
  const token = getToken();
  if (!token) return { success: false, error: NOT_AUTHENTICATED };
  const collected = (await invokeCommand("collect_memory_files", { walletKey, lastHash: lastHash ?? undefined })) as Collected | null | undefined;
  if (!collected) return { success: false, error: "Failed to collect files" };
  if (collected.status === "no_change" || collected.status === "empty") return { success: true, status: collected.status };
  const cid = await invokeCommand("upload_memory_backup", { encryptedPath: collected.encrypted_path, apiBase: apiBase(), token });
  if (!cid) return { success: false, error: "Failed to upload to cloud storage" };
  const response = await call("/memory/backup", token, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ipfs_cid: cid, file_count: collected.file_count, total_size: collected.total_size, content_hash: collected.content_hash }),
  });
  if (!response.ok) return { success: false, error: "Failed to save backup record" };
  return { success: true, status: "ready", backup: await bodyOf(response) };
}

// "1023 B", "1.5 KB", "1.0 MB".
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export const formatDateTime = (at: string) => {
  const date = new Date(at);
  return `${date.toLocaleDateString()} ${date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })}`;
};
