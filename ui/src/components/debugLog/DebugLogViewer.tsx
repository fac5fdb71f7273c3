import * as Dialog from "@radix-ui/react-dialog";
import { Download, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { fillText, useTranslations, type Translations } from "../../i18n";
import { saveTextFile } from "../../lib/download/saveTextFile";
import { clearLogEntries, dataText, formatDownloadLine, type LogEntry, type LogLevel } from "../../lib/logger/logger";
import { useLogEntries } from "./useLogEntries";

const LEVEL_CHOICES: ReadonlyArray<[LogLevel | "all", (t: Translations) => string]> = [
  ["all", (t) => t.debugLog.allLevels],
  ["error", (t) => t.debugLog.errors],
  ["warn", (t) => t.debugLog.warnings],
  ["info", (t) => t.debugLog.info],
  ["debug", (t) => t.debugLog.debug],
];

const LEVEL_COLOURS: Record<LogLevel, string> = {
  debug: "text-gray-400",
  info: "text-blue-500",
  warn: "text-yellow-500",
  error: "text-red-500",
};

const two = (n: number) => String(n).padStart(2, "0");

// Local time as HH:MM:SS.mmm.
export function rowTime(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${String(date.getMilliseconds()).padStart(3, "0")}`;
}

// The downloaded file: one line per shown entry, joined by line feeds, no final one.
export function logDownload(entries: LogEntry[], now = new Date()): { fileName: string; text: string } {
  return {
    fileName: `panel-logs-${now.toISOString().slice(0, 10)}.txt`,
    text: entries.map(formatDownloadLine).join("\n"),
  };
}

function dataView(data: unknown): string {
  if (data !== null && typeof data === "object") {
    try {
      return JSON.stringify(JSON.parse(dataText(data)), null, 2);
    } catch {
      return dataText(data);
    }
  }
  return String(data);
}

type LogTexts = Translations["debugLog"];
type LevelChoice = LogLevel | "all";
const ICON_BUTTON = "rounded p-1.5 text-text-secondary hover:bg-background-secondary hover:text-text-primary";

export interface DebugLogViewerProps {
  isOpen: boolean;
  onClose: () => void;
  // Opens at this entry: every level and category shown, the entry marked and scrolled to.
  focusEntryId?: number;
  // What opened it, to have the focus back on close. WebKit does not focus a button that is
  // clicked, so the page names it; without one, whatever had the focus when it opened.
  opener?: HTMLElement | null;
}

export function DebugLogViewer({ isOpen, onClose, focusEntryId, opener: openedBy }: DebugLogViewerProps) {
  const t = useTranslations();
  const text = t.debugLog;
  const entries = useLogEntries();
  const [level, setLevel] = useState<LevelChoice>("all");
  const [category, setCategory] = useState<string>("all");
  const [autoScroll, setAutoScroll] = useState(true);
  const endRef = useRef<HTMLDivElement>(null);

  const categories = useMemo(() => [...new Set(entries.map((e) => e.category))], [entries]);
  const shown = entries.filter((e) => (level === "all" || e.level === level) && (category === "all" || e.category === category));

  // Opened at an entry: the filters and the following are set in the render that opens it, so
  // the first picture already shows the entry, not the end of the list.
  const [openedAt, setOpenedAt] = useState<{ open: boolean; entry?: number }>({ open: false });
  if (openedAt.open !== isOpen || openedAt.entry !== focusEntryId) {
    setOpenedAt({ open: isOpen, entry: focusEntryId });
    if (isOpen && focusEntryId !== undefined) {
      setLevel("all");
      setCategory("all");
      setAutoScroll(false);
    }
  }

  const returnFocus = useFocusReturn(isOpen && !openedAt.open, openedBy);

  // The linked entry is scrolled to as soon as its row is in the document.
  const focusedRow = useCallback((row: HTMLElement | null) => row?.scrollIntoView?.({ block: "center" }), []);

  useEffect(() => {
    if (isOpen && autoScroll) endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [isOpen, autoScroll, entries]);

  const download = () => {
    const { fileName, text } = logDownload(shown);
    saveTextFile(fileName, text);
  };

  return (
    <Dialog.Root open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          aria-describedby={undefined}
          onCloseAutoFocus={returnFocus}
          className="fixed top-1/2 left-1/2 z-50 flex h-[80vh] w-[90vw] max-w-5xl -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg border border-border bg-background text-text-primary shadow-xl"
        >
          <LogHeader text={text} entries={entries} onDownload={download} />
          <LogFilters
            t={t}
            filters={{ level, category, autoScroll }}
            categories={categories}
            count={{ shown: shown.length, total: entries.length }}
            onLevel={setLevel}
            onCategory={setCategory}
            onAutoScroll={setAutoScroll}
          />
          <div className="flex-1 overflow-auto px-4 py-2 font-mono text-xs" data-testid="log-list">
            <LogRows text={text} shown={shown} focusEntryId={focusEntryId} focusedRow={autoScroll ? undefined : focusedRow} />
            <div ref={endRef} />
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// Focus goes back to what opened the viewer (a "show in log" link, the log button) when it
// closes, not to the page's body. `opening` is true in the render that opens it.
function useFocusReturn(opening: boolean, openedBy: HTMLElement | null | undefined) {
  const opener = useRef<HTMLElement | null>(null);
  if (opening) {
    const active = document.activeElement;
    opener.current = openedBy ?? (active instanceof HTMLElement && active !== document.body ? active : null);
  }
  return (event: Event) => {
    const target = opener.current;
    opener.current = null;
    if (!target?.isConnected) return;
    event.preventDefault();
    target.focus();
  };
}

// The level and category filters, the following switch and the count of shown entries.
function LogFilters({ t, filters, categories, count, onLevel, onCategory, onAutoScroll }: {
  t: Translations;
  filters: { level: LevelChoice; category: string; autoScroll: boolean };
  categories: string[];
  count: { shown: number; total: number };
  onLevel: (level: LevelChoice) => void;
  onCategory: (category: string) => void;
  onAutoScroll: (on: boolean) => void;
}) {
  const text = t.debugLog;
  return (
    <div className="flex flex-wrap items-center gap-3 border-b border-border px-4 py-2 text-sm">
      <select
        aria-label={text.level}
        value={filters.level}
        onChange={(e) => onLevel(e.target.value as LevelChoice)}
        className="rounded border border-border bg-background px-2 py-1"
      >
        {LEVEL_CHOICES.map(([value, label]) => (
          <option key={value} value={value}>
            {label(t)}
          </option>
        ))}
      </select>
      <select
        aria-label={text.category}
        value={filters.category}
        onChange={(e) => onCategory(e.target.value)}
        className="rounded border border-border bg-background px-2 py-1"
      >
        <option value="all">{text.allCategories}</option>
        {categories.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
      <label className="flex items-center gap-1">
        <input type="checkbox" checked={filters.autoScroll} onChange={(e) => onAutoScroll(e.target.checked)} />
        {text.autoScroll}
      </label>
      <span className="ml-auto text-text-secondary" data-testid="log-count">{fillText(text.shownCount, count)}</span>
    </div>
  );
}

// The title, the error and warning counts, download, clear and close.
function LogHeader({ text, entries, onDownload }: { text: LogTexts; entries: LogEntry[]; onDownload: () => void }) {
  const errors = entries.filter((e) => e.level === "error").length;
  const warnings = entries.filter((e) => e.level === "warn").length;
  return (
    <div className="flex items-center gap-2 border-b border-border px-4 py-3">
      <Dialog.Title className="text-base font-semibold">{text.title}</Dialog.Title>
      {errors > 0 && (
        <span className="rounded bg-red-500/15 px-2 py-0.5 text-xs text-red-500">{fillText(text.errorCount, { count: errors })}</span>
      )}
      {warnings > 0 && (
        <span className="rounded bg-yellow-500/15 px-2 py-0.5 text-xs text-yellow-600">{fillText(text.warningCount, { count: warnings })}</span>
      )}
      <div className="ml-auto flex items-center gap-1">
        <button type="button" title={text.download} aria-label={text.download} className={ICON_BUTTON} onClick={onDownload}>
          <Download size={16} />
        </button>
        <button type="button" title={text.clear} aria-label={text.clear} className={ICON_BUTTON} onClick={clearLogEntries}>
          <Trash2 size={16} />
        </button>
        <Dialog.Close className={ICON_BUTTON} aria-label={text.close}>
          <X size={16} />
        </Dialog.Close>
      </div>
    </div>
  );
}

function LogRows({ text, shown, focusEntryId, focusedRow }: {
  text: LogTexts;
  shown: LogEntry[];
  focusEntryId?: number;
  focusedRow?: (row: HTMLElement | null) => void;
}) {
  if (shown.length === 0) return <p className="py-8 text-center text-text-secondary">{text.empty}</p>;
  // Log text is left-to-right whatever the page's language: each row and its details are
  // isolated as such, so braces, commas and paths keep their order in a right-to-left page.
  return shown.map((e) => (
    <div
      key={e.id}
      ref={e.id === focusEntryId ? focusedRow : undefined}
      dir="ltr"
      className={`border-b border-border/50 py-1 text-left [unicode-bidi:isolate] ${e.id === focusEntryId ? "bg-red-500/10" : ""}`}
      data-testid="log-row"
      data-entry-id={e.id}
      aria-current={e.id === focusEntryId ? "true" : undefined}
    >
      <span className="text-text-secondary">{rowTime(e.timestamp)}</span>{" "}
      <span className={LEVEL_COLOURS[e.level]}>{e.level.toUpperCase()}</span>{" "}
      <span className="text-text-secondary">[{e.category}]</span> <span>{e.message}</span>
      {e.data !== undefined && (
        <pre dir="ltr" className="mt-1 whitespace-pre-wrap text-left text-text-secondary [unicode-bidi:isolate]">{dataView(e.data)}</pre>
      )}
    </div>
  ));
}
