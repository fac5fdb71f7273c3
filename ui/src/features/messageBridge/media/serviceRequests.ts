// The media and reply-file requests to the service. Each is sent once: through the host's
// fetch, and through the page's own fetch only when the host could not send it at all (no
// host, a body it cannot carry, or a refusal before anything left), so a charged call or
// an upload never goes twice. Every request ends after its time limit.
export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

export interface ServiceHttp {
  token: () => string | null;
  apiBase: () => string; // ends in "/api/v1"
  hostFetch: () => Fetcher | undefined;
  pageFetch: Fetcher;
}

export const MEDIA_REQUEST_LIMIT_MS = 60000;
export const UPLOAD_LIMIT_MS = 120000;
export const MEDIA_TIMEOUT_TEXT = "API request timeout (60s)";
export const UPLOAD_TIMEOUT_TEXT = "Upload timeout (120s)";

// Host refusals that come before any byte was sent.
const REFUSED_BEFORE_SENDING = /not allowed|invalid method|invalid header|forbidden header|couldn't connect|connection refused|could not resolve/i;

const hostCanCarry = (body: RequestInit["body"]): boolean => body === undefined || body === null || typeof body === "string";

export async function sendOnce(http: ServiceHttp, url: string, init: RequestInit, limitMs: number, timeoutText: string): Promise<Response> {
  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, limitMs);
  const withSignal = { ...init, signal: abort.signal };
  try {
    const viaHost = http.hostFetch();
    if (!viaHost || !hostCanCarry(init.body)) return await http.pageFetch(url, withSignal);
    try {
      return await viaHost(url, withSignal);
    } catch (error) {
      if (timedOut || !REFUSED_BEFORE_SENDING.test(String((error as Error)?.message ?? error))) throw error;
      return await http.pageFetch(url, withSignal);
    }
  } catch (error) {
    if (timedOut) throw new Error(timeoutText);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

export function requireToken(http: ServiceHttp): string {
  const token = http.token();
  if (!token) throw new Error("Not authenticated");
  return token;
}

// A JSON POST to the service's AI proxy; the parsed answer, or null on a failed status.
export async function proxyJson(http: ServiceHttp, path: string, body: unknown): Promise<{ ok: boolean; status: number; json: unknown }> {
  const token = requireToken(http);
  const response = await sendOnce(
    http,
    `${http.apiBase()}/proxy/v1${path}`,
    { method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` }, body: JSON.stringify(body) },
    MEDIA_REQUEST_LIMIT_MS,
    MEDIA_TIMEOUT_TEXT,
  );
  if (!response.ok) return { ok: false, status: response.status, json: null };
  return { ok: true, status: response.status, json: await response.json().catch(() => null) };
}

// The service's host: the base address without its "/api/v1" ending.
export const serviceRoot = (apiBase: string): string => apiBase.replace(/\/api\/v1\/?$/, "");

// The download link of an upload: kept only when it stays on the service's origin.
export function downloadLink(apiBase: string, url: string): string | null {
  try {
    const root = new URL(serviceRoot(apiBase));
    if (!url.startsWith("/") || url.startsWith("//")) return null;
    const link = new URL(serviceRoot(apiBase) + url);
    return link.origin === root.origin ? link.href : null;
  } catch {
    return null;
  }
}

// The download path of a file the phone sent; the id is one path segment.
export const downloadPath = (apiBase: string, fileId: string): string => `${apiBase}/files/${encodeURIComponent(fileId)}/download`;
