// The answer to a phone's request for a conversation's history: only the account's own
// phones with a published key are answered, each entry sealed for the requester.
import type { ServerDevice } from "../deviceRegistration/types";
import type { ConversationEntry } from "./conversationStore";
import { sealFor, type KeyPair, type SenderVerdict } from "./inbound";

export const SYNC_LIMIT = 100;
export const SYNC_NOT_ALLOWED = "Sync not allowed for this device";

export interface SyncRequest {
  request_id: string;
  from_device_id: string;
  last_message_id?: string;
}

export interface SyncResponse {
  request_id: string;
  messages: Array<{ id: string; type: string; content: string; created_at: string; encrypted: boolean }>;
  has_more: boolean;
  error?: string;
}

const refusal = (requestId: string, error: string): SyncResponse => ({ request_id: requestId, messages: [], has_more: false, error });

export async function answerSyncRequest(
  request: SyncRequest,
  verdict: SenderVerdict,
  read: (deviceId: string, limit: number, beforeId?: string) => Promise<ConversationEntry[]>,
  keyPair: KeyPair | null,
): Promise<SyncResponse> {
  if (!verdict.ok || !verdict.device.encryption_public_key) return refusal(request.request_id, SYNC_NOT_ALLOWED);
  const device: ServerDevice = verdict.device;
  let entries: ConversationEntry[];
  try {
    entries = await read(request.from_device_id, SYNC_LIMIT, request.last_message_id || undefined);
  } catch (error) {
    return refusal(request.request_id, (error instanceof Error && error.message) || "Failed to get messages");
  }
  const messages: SyncResponse["messages"] = [];
  for (const e of entries) {
    const sealed = sealFor(e.content, device, keyPair);
    if (!sealed?.metadata) return refusal(request.request_id, "Sync failed");
    messages.push({ id: e.id, type: e.type, content: sealed.content, created_at: e.created_at, encrypted: true });
  }
  return { request_id: request.request_id, messages, has_more: entries.length === SYNC_LIMIT };
}
