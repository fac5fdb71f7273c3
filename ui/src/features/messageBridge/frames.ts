// The device socket's frames: JSON objects, several to one socket message, one a line.
export interface Frame {
  type: string;
  device_id?: string;
  message_id?: string;
  payload?: Record<string, unknown>;
  ts?: number;
}

export function parseFrames(data: string, onBadLine: (line: string) => void): Frame[] {
  const frames: Frame[] = [];
  for (const line of data.split("\n")) {
    if (!line.trim()) continue;
    try {
      const parsed: unknown = JSON.parse(line);
      if (typeof parsed === "object" && parsed !== null && typeof (parsed as Frame).type === "string") frames.push(parsed as Frame);
      else onBadLine(line);
    } catch {
      onBadLine(line);
    }
  }
  return frames;
}

export function frame(type: string, now: number, fields: Omit<Frame, "type" | "ts"> = {}): string {
  return JSON.stringify({ type, ...fields, ts: now });
}

// The socket's address: the service base with ws(s) for http(s), "/devices/ws" and the
// token in the query; `shown` is the same address for the log with the token hidden.
export function socketAddress(apiBase: string, token: string): { url: string; shown: string } {
  const base = apiBase.replace(/^http/, "ws");
  return { url: `${base}/devices/ws?token=${encodeURIComponent(token)}`, shown: `${base}/devices/ws?token=***` };
}

// The waits of the socket's reconnects: 1 s doubling to 30 s.
export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 30000;
export const PING_INTERVAL_MS = 30000;
export const nextReconnectDelay = (ms: number): number => Math.min(ms * 2, RECONNECT_MAX_MS);
