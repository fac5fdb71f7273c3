// Number forms, chart geometry and the CSV downloads of the usage tab.
import type { Translations } from "../../../i18n";
import type { DayRecord, ModelRecord } from "./usage";

export function formatCompactNumber(value: number): string {
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(2)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return value.toLocaleString();
}

export const dayTotal = (day: DayRecord) => (day.input_tokens || 0) + (day.output_tokens || 0) + (day.thinking_tokens || 0);

// The columns that carry a date: the first, the last and every ceil(n / 5)-th.
export function labelledColumns(n: number): number[] {
  const step = Math.ceil(n / 5);
  return Array.from({ length: n }, (_, i) => i).filter((i) => i === 0 || i === n - 1 || i % step === 0);
}

// A column's height in percent of the chart: its share of the largest day, at least 5.
export function columnPercent(total: number, largest: number): number {
  return Math.max((total / Math.max(largest, 1)) * 100, 5);
}

// "Jan 5" whatever the interface language.
export const chartDate = (date: string) => new Date(date).toLocaleDateString("en-US", { month: "short", day: "numeric" });

// One CSV cell: numbers as they are; a text that a spreadsheet would run as a formula gets a
// leading "'", then a text holding a comma, quote or line break is quoted with quotes doubled.
export function csvCell(value: unknown): string {
  if (typeof value === "number") return String(value);
  let text = value == null ? "" : String(value);
  if (/^[=+\-@]/.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function csvText(rows: unknown[][]): string {
  return `\uFEFF${rows.map((row) => row.map(csvCell).join(",")).join("\n")}`;
}

export function dailyCsv(days: DayRecord[], t: Translations): string {
  const u = t.usage;
  return csvText([
    [u.csvDate, u.inputToken, u.outputToken, u.thinkingToken, u.totalTokens, u.pointsCost],
    ...days.map((d) => [d.date, d.input_tokens, d.output_tokens, d.thinking_tokens, dayTotal(d), d.points_cost]),
  ]);
}

export function modelCsv(models: ModelRecord[], t: Translations): string {
  const u = t.usage;
  return csvText([
    [u.csvProvider, u.csvModel, u.csvRequestCount, u.csvTotalPoints],
    ...models.map((m) => [m.provider, m.model, m.request_count, m.total_points]),
  ]);
}

// "drumvale-daily-stats-2026-12-15.csv" (the date in UTC).
export const csvName = (kind: "daily" | "model", now = new Date()) => `drumvale-${kind}-stats-${now.toISOString().slice(0, 10)}.csv`;

export function downloadCsv(text: string, name: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8;" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  URL.revokeObjectURL(url);
}
