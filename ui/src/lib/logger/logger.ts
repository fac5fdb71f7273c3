// The interface's log: entries by category and level in a ring of 500 for the viewer,
// mirrored to the console and appended to the interface log file through append_debug_log.
import { errorText } from "../errors/errorText";
import { invokeCommand, isDesktopHost, listenEvent } from "../hostBridge/hostBridge";

export type LogLevel = "debug" | "info" | "warn" | "error";
export const LOG_LEVELS: readonly LogLevel[] = ["debug", "info", "warn", "error"];

export interface LogEntry {
  id: number;
  timestamp: Date;
  level: LogLevel;
  category: string;
  message: string;
  data?: unknown;
}

export const RING_SIZE = 500;

let ring: LogEntry[] = [];
let nextId = 1;
const subscribers = new Set<() => void>();

// Members whose values are credentials; they never reach a log line.
const SECRET_MEMBERS = /^(password|privateKey|private_key|walletKey|secretKey|secret_key|token|kestrunToken|mnemonic)$/i;

// JSON text of an entry's data, credentials masked; data that has no JSON form is shown as text.
export function dataText(data: unknown): string {
  try {
    const text = JSON.stringify(data, (key, value) =>
      key && SECRET_MEMBERS.test(key) && value !== null && value !== undefined && value !== "" ? "[redacted]" : value,
    );
    return text === undefined ? String(data) : text;
  } catch {
    try {
      return String(data);
    } catch {
      return "[unprintable]";
    }
  }
}

function hasData(data: unknown): boolean {
  return !!data;
}

function lineOf(entry: LogEntry, level: string): string {
  const head = `${entry.timestamp.toISOString()} [${level}] [${entry.category}] ${entry.message}`;
  return hasData(entry.data) ? `${head} | ${dataText(entry.data)}` : head;
}

// The file line: ISO UTC time with milliseconds, level in capitals padded to five.
export function formatLogLine(entry: LogEntry): string {
  return lineOf(entry, entry.level.toUpperCase().padEnd(5, " "));
}

// The viewer's download line: as the file line, the level not padded.
export function formatDownloadLine(entry: LogEntry): string {
  return lineOf(entry, entry.level.toUpperCase());
}

export function addLogEntry(level: LogLevel, category: string, message: string, data?: unknown): LogEntry {
  const entry: LogEntry = { id: nextId++, timestamp: new Date(), level, category, message };
  if (data !== undefined) entry.data = data;
  ring.push(entry);
  while (ring.length > RING_SIZE) ring.shift();
  for (const notify of [...subscribers]) notify();
  if (isDesktopHost()) {
    invokeCommand("append_debug_log", { line: formatLogLine(entry) }).catch((error) =>
      console.error("[Logger] File write failed:", error),
    );
  }
  const write = level === "debug" ? console.debug : level === "info" ? console.info : level === "warn" ? console.warn : console.error;
  write(`[${category}] ${message}`, data ?? "");
  return entry;
}

export interface Logger {
  debug: (message: string, data?: unknown) => void;
  info: (message: string, data?: unknown) => void;
  warn: (message: string, data?: unknown) => void;
  error: (message: string, data?: unknown) => void;
}

export function createLogger(category: string): Logger {
  return {
    debug: (message, data) => void addLogEntry("debug", category, message, data),
    info: (message, data) => void addLogEntry("info", category, message, data),
    warn: (message, data) => void addLogEntry("warn", category, message, data),
    error: (message, data) => void addLogEntry("error", category, message, data),
  };
}

export function getLogEntries(): LogEntry[] {
  return [...ring];
}

export function clearLogEntries(): void {
  ring = [];
  nextId = 1;
  for (const notify of [...subscribers]) notify();
}

export function subscribeLogEntries(callback: () => void): () => void {
  subscribers.add(callback);
  return () => void subscribers.delete(callback);
}

// What a rejection may show of itself: an error's name and stack, never its other
// members, and nothing of other values (whose text is already the message).
function rejectionData(reason: unknown): unknown {
  if (reason instanceof Error) return { name: reason.name, stack: reason.stack };
  return undefined;
}

let handlersInstalled = false;

export function installGlobalErrorHandlers(): void {
  if (handlersInstalled) return;
  handlersInstalled = true;
  const log = createLogger("Global");
  window.addEventListener("error", (event: ErrorEvent) => {
    log.error(`Uncaught error: ${event.message}`, { filename: event.filename, lineno: event.lineno, colno: event.colno });
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const reason = event.reason;
    const text = errorText(reason);
    log.error(`Unhandled promise rejection: ${text}`, rejectionData(reason));
  });
}

let backendLogListening: Promise<void> = Promise.resolve();

// Native entries of the "backend-log" event join the log.
export function listenBackendLog(): Promise<void> {
  backendLogListening = listenEvent<{ level?: unknown; category?: unknown; message?: unknown }>("backend-log", ({ payload }) => {
    const level = LOG_LEVELS.includes(payload?.level as LogLevel) ? (payload!.level as LogLevel) : "info";
    addLogEntry(level, String(payload?.category ?? ""), String(payload?.message ?? ""));
  }).then(
    () => undefined,
    () => undefined,
  );
  return backendLogListening;
}

// Settles once the native log is heard (or could not be): native work whose lines belong in
// the log starts after it.
export function backendLogReady(): Promise<void> {
  return backendLogListening;
}
