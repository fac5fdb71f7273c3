import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../test/mockHost";
import {
  addLogEntry,
  clearLogEntries,
  createLogger,
  formatDownloadLine,
  formatLogLine,
  getLogEntries,
  installGlobalErrorHandlers,
  listenBackendLog,
  subscribeLogEntries,
  type LogEntry,
} from "./logger";

beforeEach(() => {
  clearLogEntries();
  for (const level of ["debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

const at = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 67));
const entry = (level: LogEntry["level"], data?: unknown): LogEntry => ({ id: 1, timestamp: at, level, category: "Gateway", message: "hello", data });

describe("formatLogLine", () => {
  const cases: Array<[LogEntry, string]> = [
    [entry("info"), "2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello"],
    [entry("warn"), "2026-01-02T03:04:05.067Z [WARN ] [Gateway] hello"],
    [entry("debug"), "2026-01-02T03:04:05.067Z [DEBUG] [Gateway] hello"],
    [entry("error", { a: 1 }), '2026-01-02T03:04:05.067Z [ERROR] [Gateway] hello | {"a":1}'],
    [entry("info", "text"), '2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello | "text"'],
    [entry("info", false), "2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello"],
    [entry("info", 0), "2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello"],
    [entry("info", ""), "2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello"],
    [entry("info", null), "2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello"],
    [entry("info", { walletKey: "0xabc", n: 2 }), '2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello | {"walletKey":"[redacted]","n":2}'],
  ];
  it.each(cases)("%#", (e, line) => expect(formatLogLine(e)).toBe(line));

  it("does not pad the level in downloads and survives data without a JSON form", () => {
    expect(formatDownloadLine(entry("info"))).toBe("2026-01-02T03:04:05.067Z [INFO] [Gateway] hello");
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(formatLogLine(entry("info", circular))).toBe("2026-01-02T03:04:05.067Z [INFO ] [Gateway] hello | [object Object]");
  });
});

describe("the ring", () => {
  it("keeps the last 500 entries and restarts ids after a clear", () => {
    const log = createLogger("Test");
    const seen = vi.fn();
    const stop = subscribeLogEntries(seen);
    for (let i = 0; i < 501; i++) log.info(`m${i}`);
    const entries = getLogEntries();
    expect(entries).toHaveLength(500);
    expect(entries[0].id).toBe(2);
    expect(entries[499].id).toBe(501);
    expect(seen).toHaveBeenCalledTimes(501);
    clearLogEntries();
    expect(seen).toHaveBeenCalledTimes(502);
    stop();
    log.warn("again");
    expect(getLogEntries().map((e) => e.id)).toEqual([1]);
    expect(seen).toHaveBeenCalledTimes(502);
  });

  it("sends each entry's file line to append_debug_log and reports a failed write on the console only", async () => {
    const host = installMockHost({ append_debug_log: () => Promise.reject("Failed to open log file: denied") });
    const made = addLogEntry("warn", "Device", "careful", { n: 1 });
    await vi.waitFor(() => expect(console.error).toHaveBeenCalledWith("[Logger] File write failed:", "Failed to open log file: denied"));
    expect(host.callsOf("append_debug_log")).toEqual([{ line: formatLogLine(made) }]);
    expect(console.warn).toHaveBeenCalledWith("[Device] careful", { n: 1 });
    expect(getLogEntries()).toHaveLength(1);
  });
});

describe("global handlers and the native log", () => {
  it("logs uncaught errors and rejections once under Global, keeping rejection data out of the line", async () => {
    const host = installMockHost();
    installGlobalErrorHandlers();
    installGlobalErrorHandlers();
    window.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "app.js", lineno: 3, colno: 9 }));
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.defineProperty(rejection, "reason", { value: { privateKey: "0xsecret", note: "x" } });
    window.dispatchEvent(rejection);
    const entries = getLogEntries();
    expect(entries.map((e) => [e.category, e.level, e.message])).toEqual([
      ["Global", "error", "Uncaught error: boom"],
      ["Global", "error", "Unhandled promise rejection: [object Object]"],
    ]);
    expect(entries[0].data).toEqual({ filename: "app.js", lineno: 3, colno: 9 });
    const lines = host.callsOf("append_debug_log").map((a) => String(a.line));
    expect(lines.join("\n")).not.toContain("0xsecret");
  });

  it("adds backend-log events, unknown levels as info", async () => {
    const host = installMockHost();
    await listenBackendLog();
    host.emit("backend-log", { level: "fatal", category: "Install", message: "step 1" });
    host.emit("backend-log", { level: "error", category: "Gateway", message: "down" });
    expect(getLogEntries().map((e) => [e.level, e.category, e.message, e.data])).toEqual([
      ["info", "Install", "step 1", undefined],
      ["error", "Gateway", "down", undefined],
    ]);
  });
});
