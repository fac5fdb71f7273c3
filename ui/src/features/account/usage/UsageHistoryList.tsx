import { Check, Clock, X } from "lucide-react";
import { useTranslations } from "../../../i18n";
import type { CallRecord } from "./usage";
import { formatCompactNumber } from "./usageFormat";
import { providerName, providerTone, taskBadge } from "./usageLabels";

export interface UsageHistoryListProps {
  logs: CallRecord[];
  isLoading: boolean;
  onLoadMore: () => void;
  hasMore: boolean;
}

const callTime = (at: string) =>
  new Date(at).toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

// The single calls, one card each, with "Load More" while pages remain.
export function UsageHistoryList({ logs, isLoading, onLoadMore, hasMore }: UsageHistoryListProps) {
  const t = useTranslations();
  if (logs.length === 0) return <p className="p-4 text-center text-sm text-foreground-secondary">{t.usage.noUsageRecords}</p>;
  return (
    <section className="space-y-2" data-testid="usage-history">
      <h3 className="font-medium">{t.usage.apiCallHistory}</h3>
      {logs.map((log) => {
        const badge = taskBadge(log.task_type, t);
        const cells: Array<[string, string]> = [
          [t.usage.inputToken, formatCompactNumber(log.input_tokens || 0)],
          [t.usage.outputToken, formatCompactNumber(log.output_tokens || 0)],
          ...(log.thinking_tokens > 0 ? [[t.usage.thinkingToken, formatCompactNumber(log.thinking_tokens)] as [string, string]] : []),
          ...(log.image_count > 0 ? [[t.usage.imageCount, String(log.image_count)] as [string, string]] : []),
          ...(log.video_seconds > 0 ? [[t.usage.videoDuration, `${log.video_seconds}s`] as [string, string]] : []),
          [t.usage.pointsCost, `${log.points_cost} pts`],
        ];
        return (
          <div key={log.id} className="rounded-lg border border-border p-3 text-sm" data-testid="usage-call">
            <div className="flex items-center gap-2">
              <span className={`rounded px-1 text-xs ${badge.tone}`}>{badge.label}</span>
              {log.success ? <Check size={14} className="text-green-500" /> : <X size={14} className="text-red-500" data-testid="call-failed" />}
              <span className="ms-auto flex items-center gap-1 text-xs text-foreground-secondary">
                <Clock size={12} /> {callTime(log.created_at)}
              </span>
            </div>
            <div className="flex items-center gap-1">
              <span className={providerTone(log.provider)}>{providerName(log.provider)}</span>/<span>{log.model}</span>
              {log.response_time > 0 && <span className="ms-auto text-xs">{(log.response_time / 1000).toFixed(2)}s</span>}
            </div>
            {log.request_summary && <p className="truncate text-foreground-secondary">{log.request_summary}</p>}
            <dl className="mt-1 grid grid-cols-3 gap-1 text-xs">
              {cells.map(([label, value]) => (
                <div key={label}>
                  <dt className="text-foreground-secondary">{label}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
            {!log.success && log.error_message && (
              <p className="mt-1 rounded bg-red-500/10 p-2 text-xs text-red-500" role="alert">
                {log.error_message}
              </p>
            )}
          </div>
        );
      })}
      {hasMore && (
        <button type="button" disabled={isLoading} onClick={onLoadMore} className="w-full rounded border border-border py-1">
          {t.points.loadMore}
        </button>
      )}
    </section>
  );
}
