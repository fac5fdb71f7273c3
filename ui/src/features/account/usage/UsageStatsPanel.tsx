import { Activity, BarChart3, Coins, Download } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslations, type Translations } from "../../../i18n";
import type { DayRecord, ModelRecord, UsagePeriod, UsageStats } from "./usage";
import { csvName, dailyCsv, downloadCsv, formatCompactNumber, modelCsv } from "./usageFormat";
import { providerName, providerTone, taskBadge } from "./usageLabels";

export interface UsageStatsPanelProps {
  stats: UsageStats;
  period: UsagePeriod;
  onPeriodChange: (period: UsagePeriod) => void;
}

const PERIODS = [
  ["7d", "days7"],
  ["30d", "days30"],
  ["all", "allTime"],
] as const;

function Card({ label, value, icon, accent }: { label: string; value: string; icon?: ReactNode; accent?: boolean }) {
  return (
    <div className="rounded-lg border border-border p-3">
      <div className="flex items-center gap-1 text-xs text-foreground-secondary">
        {icon} {label}
      </div>
      <div className={`text-lg font-semibold ${accent ? "text-accent-green" : ""}`}>{value}</div>
    </div>
  );
}

const sumOf = (values: number[]) => values.reduce((total, value) => total + (value || 0), 0);

// The period's totals, model ranking, task types and token sums, with the two CSV downloads.
export function UsageStatsPanel({ stats, period, onPeriodChange }: UsageStatsPanelProps) {
  const t = useTranslations();
  const days = stats.daily_stats ?? [];
  const models = stats.top_models ?? [];
  const tasks = stats.task_type_stats ?? [];
  const compact = (value: unknown) => formatCompactNumber(Number(value) || 0);
  return (
    <div className="space-y-4" data-testid="usage-stats">
      <UsageToolbar t={t} period={period} onPeriodChange={onPeriodChange} days={days} models={models} />
      <div className="grid grid-cols-3 gap-2">
        <Card label={t.usage.totalRequests} value={compact(stats.total_requests)} icon={<Activity size={12} />} />
        <Card label={t.usage.totalTokens} value={compact(stats.total_tokens)} icon={<BarChart3 size={12} />} />
        <Card label={t.usage.pointsCost} value={compact(stats.total_points)} icon={<Coins size={12} />} accent />
      </div>
      {models.length > 0 && (
        <section>
          <h3 className="mb-1 font-medium">{t.usage.modelRanking}</h3>
          <ul className="space-y-1 text-sm">
            {models.slice(0, 5).map((m, i) => (
              <li key={`${m.provider}/${m.model}/${i}`} className="flex items-center gap-2" data-testid="model-row">
                <span className={`rounded px-1 text-xs ${providerTone(m.provider)}`}>{providerName(m.provider)}</span>
                <span className="flex-1">{m.model}</span>
                <span>
                  {m.request_count} {t.usage.times}
                </span>
                <span>{compact(m.total_points)} pts</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {tasks.length > 0 && (
        <section>
          <h3 className="mb-1 font-medium">{t.usage.taskTypeStats}</h3>
          <div className="grid grid-cols-4 gap-2">
            {tasks.map((task, i) => (
              <Card key={`${task.task_type}/${i}`} label={taskBadge(task.task_type, t).label} value={`${task.request_count} · ${compact(task.total_points)} pts`} />
            ))}
          </div>
        </section>
      )}
      {days.length > 0 && (
        <div className="grid grid-cols-3 gap-2">
          <Card label={t.usage.inputToken} value={compact(sumOf(days.map((d) => d.input_tokens)))} />
          <Card label={t.usage.outputToken} value={compact(sumOf(days.map((d) => d.output_tokens)))} />
          <Card label={t.usage.thinkingToken} value={compact(sumOf(days.map((d) => d.thinking_tokens)))} />
        </div>
      )}
    </div>
  );
}

interface ToolbarProps {
  t: Translations;
  period: UsagePeriod;
  onPeriodChange: (period: UsagePeriod) => void;
  days: DayRecord[];
  models: ModelRecord[];
}

// The period buttons and the two CSV downloads (each disabled while it would be empty).
function UsageToolbar({ t, period, onPeriodChange, days, models }: ToolbarProps) {
  return (
    <div className="flex items-center gap-2">
      {PERIODS.map(([value, label]) => (
        <button
          key={value}
          type="button"
          aria-pressed={period === value}
          onClick={() => onPeriodChange(value)}
          className={`rounded px-3 py-1 text-sm ${period === value ? "bg-accent-green text-white" : "border border-border"}`}
        >
          {t.usage[label]}
        </button>
      ))}
      <span className="ms-auto" />
      <button
        type="button"
        title={t.usage.exportDailyStats}
        disabled={days.length === 0}
        onClick={() => downloadCsv(dailyCsv(days, t), csvName("daily"))}
        className="flex items-center gap-1 rounded border border-border px-2 py-1 text-xs disabled:opacity-50"
      >
        <Download size={12} /> {t.usage.dailyStats}
      </button>
      <button
        type="button"
        title={t.usage.exportModelStats}
        disabled={models.length === 0}
        onClick={() => downloadCsv(modelCsv(models, t), csvName("model"))}
        className="flex items-center gap-1 rounded border border-border px-2 py-1 text-xs disabled:opacity-50"
      >
        <Download size={12} /> {t.usage.modelStats}
      </button>
    </div>
  );
}
