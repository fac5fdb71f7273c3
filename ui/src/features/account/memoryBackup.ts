// The cloud memory backup's service calls. They use the transport and the stored token
// directly (no refresh, no retry after 401, no expiry or allowance events).
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { currentAccount } from "./accountSession";
import { sameAccount } from "./sameAccount";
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
  // An upload of an earlier try that this one registered (it is older than `backup`).
  registered?: MemoryBackupRecord;
  error?: string;
}
// An upload the service stored but did not register: the next Backup Now of the same
// account registers it (the upload's `cid` is all the registration needs) instead of
// uploading the files a second time.
export interface PendingRegistration {
  address: string;
  ipfs_cid: string;
  file_count: number;
  total_size: number;
  content_hash: string;
}
interface Collected {
  encrypted_path: string;
  content_hash: string;
  file_count: number;
  total_size: number;
  status?: string;
}

const NOT_AUTHENTICATED = "Not authenticated";
const NOT_REGISTERED = "Failed to save backup record";
export const PENDING_REGISTRATION_KEY = "kestrun_pending_memory_backup";
// Answers by which the service refuses a registration for good (it does not know the
// upload): the upload is then forgotten and the files uploaded anew.
const REFUSED_FOR_GOOD = [400, 404, 409, 410, 422];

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

// The registration the account signed in still owes, if any.
export function pendingRegistration(): PendingRegistration | null {
  const address = currentAccount().address;
  try {
    const held = JSON.parse(localStorage.getItem(PENDING_REGISTRATION_KEY) ?? "null") as PendingRegistration | null;
    return address && held && typeof held.ipfs_cid === "string" && sameAccount(held.address, address) ? held : null;
  } catch {
    return null;
  }
}

function keepPending(pending: Omit<PendingRegistration, "address">): void {
  const address = currentAccount().address;
  if (address) localStorage.setItem(PENDING_REGISTRATION_KEY, JSON.stringify({ address, ...pending }));
}

export function forgetPendingRegistration(): void {
  localStorage.removeItem(PENDING_REGISTRATION_KEY);
}

// POST /memory/backup for a stored upload; its `cid` is kept until the service registers it
// (also when the answer is lost: the next try first looks whether it was registered).
async function register(token: string, upload: Omit<PendingRegistration, "address">): Promise<{ record?: MemoryBackupRecord; refused?: boolean }> {
  let response: Response;
  try {
    response = await call("/memory/backup", token, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(upload),
    });
  } catch (lost) {
    keepPending(upload);
    throw lost;
  }
  if (response.ok) {
    forgetPendingRegistration();
    return { record: await bodyOf(response) };
  }
  if (REFUSED_FOR_GOOD.includes(response.status)) {
    forgetPendingRegistration();
    return { refused: true };
  }
  keepPending(upload);
  return {};
}

// The registration an earlier try owes, first: a record of the same content that the service
// already lists (an answer that was lost) counts as done. Answers the record, or a failure to report, or nothing to do.
async function registerPending(token: string): Promise<{ record?: MemoryBackupRecord; failed?: boolean }> {
  const pending = pendingRegistration();
  if (!pending) return {};
  const { address: _address, ...upload } = pending;
  // The same content listed: registered already (or by another upload), nothing is owed.
  const listed = (await listMemoryBackups(LISTED_FOR_CHECK)).find((b) => b.content_hash === upload.content_hash);
  if (listed) {
    forgetPendingRegistration();
    return { record: listed };
  }
  const { record, refused } = await register(token, upload);
  return record ? { record } : refused ? {} : { failed: true };
}
const LISTED_FOR_CHECK = 5;

// Registers what an earlier try uploaded, then collects and seals the memory files, uploads
// them and registers the upload. A failing command rejects with its own text.
export async function backupMemoryNow(walletKey: string, lastHash: string | null): Promise<BackupResult> {
  const token = getToken();
  if (!token) return { success: false, error: NOT_AUTHENTICATED };
  const earlier = await registerPending(token);
  if (earlier.failed) return { success: false, error: NOT_REGISTERED };
  const registered = earlier.record;
  const since = registered?.content_hash ?? lastHash;
  const collected = (await invokeCommand("collect_memory_files", { walletKey, lastHash: since ?? undefined })) as Collected | null | undefined;
  if (!collected) return { success: false, error: "Failed to collect files" };
  if (collected.status === "no_change" || collected.status === "empty") {
    return registered ? { success: true, status: "ready", backup: registered } : { success: true, status: collected.status };
  }
  const cid = await invokeCommand("upload_memory_backup", { encryptedPath: collected.encrypted_path, apiBase: apiBase(), token });
  if (!cid) return { success: false, error: "Failed to upload to cloud storage" };
  const upload = { ipfs_cid: String(cid), file_count: collected.file_count, total_size: collected.total_size, content_hash: collected.content_hash };
  const { record } = await register(token, upload);
  if (!record) return { success: false, error: NOT_REGISTERED, ...(registered ? { registered } : {}) };
  return { success: true, status: "ready", backup: record, ...(registered ? { registered } : {}) };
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
