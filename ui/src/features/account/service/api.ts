// The API object: the one door through which the interface reaches the Kestrun service.
import { AUTH_EXPIRED_EVENT, INSUFFICIENT_ALLOWANCE_EVENT, apiRequest, emitInsufficientAllowance } from "./apiClient";
import { clearToken, getToken, isAuthenticated, logout, setToken } from "./token";
import { customFetch } from "./transport";

const post = (body?: unknown) => ({ method: "POST", ...(body === undefined ? {} : { body: JSON.stringify(body) }) });

export interface NonceAnswer {
  nonce?: string;
  message?: string;
}

export const getNonce = (address: string) => apiRequest<NonceAnswer>("/auth/nonce", post({ wallet_address: address }));

// Signs in; the answer's token is stored before the answer is given back.
export async function login(address: string, nonce: string, signature: string, authSignature: string, hours: number) {
  const answer = await apiRequest<{ token?: string }>(
    "/auth/login",
    post({ wallet_address: address, nonce, signature, auth_signature: authSignature, auth_duration_hours: hours }),
  );
  if (typeof answer?.token === "string" && answer.token) setToken(answer.token);
  return answer;
}

export const getPoints = () => apiRequest("/points");
export const getTransactions = (page = 1, limit = 20) => apiRequest(`/points/transactions?page=${page}&limit=${limit}`);
export const getExtendedUsageStats = (period = "7d") => apiRequest(`/usage/extended-stats?period=${period}`);
export const getExtendedUsageHistory = (page = 1, limit = 20) =>
  apiRequest(`/usage/extended-history?page=${page}&limit=${limit}`);
export const getReferralCode = () => apiRequest("/referral/code");
export const getReferralStats = () => apiRequest("/referral/stats");
export const getReferees = (page = 1, pageSize = 20) => apiRequest(`/referral/referees?page=${page}&pageSize=${pageSize}`);
export const getCommissionHistory = (page = 1, pageSize = 20) =>
  apiRequest(`/referral/commissions?page=${page}&pageSize=${pageSize}`);
export const claimCommission = () => apiRequest("/referral/claim", post());

export const registerDevice = (body: Record<string, unknown>) => apiRequest("/devices/register", post(body));
export const getMyDevices = () => apiRequest("/devices/my");
export const updateDevice = (id: string, body: Record<string, unknown>) =>
  apiRequest(`/devices/${id}`, { method: "PUT", body: JSON.stringify(body) });
export const sendDeviceHeartbeat = (id: string, body?: Record<string, unknown>) =>
  apiRequest(`/devices/${id}/heartbeat`, post(body ?? { status: "online" }));
export const deleteDevice = (id: string) => apiRequest(`/devices/${id}`, { method: "DELETE" });
export const listDeviceEmployees = (id: string) => apiRequest(`/devices/${id}/employees`);
export const getEmployeeTemplates = () => apiRequest("/employees/templates");
export const reparentEmployees = (id: string, oldParentId: string) =>
  apiRequest(`/devices/${id}/employees/reparent`, post({ old_parent_id: oldParentId }));
export const getPendingMessages = (id: string) => apiRequest(`/devices/${id}/messages/pending`);

// The panel's own device id: `drumvale_device_id`, else the first registered service's.
export function ownDeviceId(): string | null {
  const direct = localStorage.getItem("drumvale_device_id");
  if (direct) return direct;
  try {
    const services = JSON.parse(localStorage.getItem("drumvale_registered_services") ?? "null");
    const id = Array.isArray(services) ? services[0]?.deviceId : null;
    return typeof id === "string" && id ? id : null;
  } catch {
    return null;
  }
}

export function sendDeviceMessage(
  id: string,
  content: unknown,
  messageType = "text",
  metadata?: unknown,
  fromDeviceId?: string,
) {
  const sender = fromDeviceId || ownDeviceId();
  return apiRequest(`/devices/${id}/messages`, {
    ...post({ content, message_type: messageType, metadata }),
    headers: sender ? { "X-Device-ID": sender } : {},
  });
}

export const respondToMessage = (id: string, msg: string, content: unknown, messageType = "text", metadata?: unknown) =>
  apiRequest(`/devices/${id}/messages/${msg}/response`, post({ content, message_type: messageType, metadata }));
export const markMessageStreaming = (id: string, msg: string, encrypted: boolean, streamHeader?: unknown) =>
  apiRequest(`/devices/${id}/messages/${msg}/stream/start`, post({ encrypted, stream_header: streamHeader }));
export const pushStreamChunk = (id: string, msg: string, chunk: string, done: boolean, encrypted: boolean, seq: number) =>
  apiRequest(`/devices/${id}/messages/${msg}/stream/chunk`, post({ chunk, done, encrypted, seq }));
export const pushStreamChunksBatch = (id: string, msg: string, chunks: unknown[]) =>
  apiRequest(`/devices/${id}/messages/${msg}/stream/chunks`, post({ chunks }));

export const api = {
  getToken,
  setToken,
  clearToken,
  logout,
  isAuthenticated,
  customFetch,
  AUTH_EXPIRED_EVENT,
  INSUFFICIENT_ALLOWANCE_EVENT,
  emitInsufficientAllowance,
  getNonce,
  login,
  getPoints,
  getTransactions,
  getExtendedUsageStats,
  getExtendedUsageHistory,
  getReferralCode,
  getReferralStats,
  getReferees,
  getCommissionHistory,
  claimCommission,
  registerDevice,
  getMyDevices,
  updateDevice,
  sendDeviceHeartbeat,
  deleteDevice,
  listDeviceEmployees,
  getEmployeeTemplates,
  reparentEmployees,
  getPendingMessages,
  sendDeviceMessage,
  respondToMessage,
  markMessageStreaming,
  pushStreamChunk,
  pushStreamChunksBatch,
};

export default api;
