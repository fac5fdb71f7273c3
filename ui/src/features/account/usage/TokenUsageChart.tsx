import { useTranslations } from "../../../i18n";
import type { DayRecord } from "./usage";
import { chartDate, columnPercent, dayTotal, labelledColumns } from "./usageFormat";


export interface TokenUsageChartProps {
  data: DayRecord[];
  height?: number;
}

const SEGMENTS = [
  ["input_tokens", "bg-blue-500", "chartInput"],
  ["output_tokens", "bg-green-500", "chartOutput"],
  ["thinking_tokens", "bg-purple-500", "chartThinking"],
] as const;

// Daily tokens as stacked columns, oldest first.
export function TokenUsageChart({ data, height = 150 }: TokenUsageChartProps) {
  const t = useTranslations();
  if (data.length === 0) {
    return (
      <div style={{ height }} className="flex items-center justify-center text-sm text-foreground-secondary">
        {t.usage.chartNoData}
      </div>
    );
  }
  const days = [...data].reverse();
  const largest = Math.max(1, ...days.map(dayTotal));
  const labelled = new Set(labelledColumns(days.length));
  return (
    <div>
      <div className="flex items-end gap-1" style={{ height }} data-testid="usage-chart">
        {days.map((day, i) => {
          const total = dayTotal(day);
          const tip = [
            chartDate(day.date),
            ...SEGMENTS.map(([key, , label]) => `${t.usage[label]}: ${(day[key] || 0).toLocaleString()}`),
            `${t.usage.chartCost}: ${(day.points_cost || 0).toLocaleString()} pts`,
          ].join("\n");
          return (
            <div key={`${day.date}-${i}`} className="flex h-full min-w-[20px] flex-1 flex-col justify-end" title={tip}>
              <div className="flex flex-col-reverse" style={{ height: `${columnPercent(total, largest)}%` }} data-testid="usage-column">
                {SEGMENTS.map(([key, tone]) => {
                  const count = day[key] || 0;
                  const share = total > 0 ? (count / total) * 100 : 0;
                  return <div key={key} className={tone} style={{ height: `${share}%`, minHeight: count > 0 ? 2 : 0 }} />;
                })}
              </div>
            </div>
          );
        })}
      </div>
      <div className="flex gap-1 text-[10px] text-foreground-secondary">
        {days.map((day, i) => (
          <span key={`${day.date}-${i}`} className="min-w-[20px] flex-1 text-center" data-testid="usage-column-date">
            {labelled.has(i) ? chartDate(day.date) : ""}
          </span>
        ))}
      </div>
      <div className="mt-2 flex gap-3 text-xs">
        {SEGMENTS.map(([key, tone, label]) => (
          <span key={key} className="flex items-center gap-1">
            <span className={`inline-block h-2 w-2 rounded-sm ${tone}`} /> {t.usage[label]}
          </span>
        ))}
      </div>
    </div>
  );
}
