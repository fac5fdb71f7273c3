import { BarChart3 } from "lucide-react";
import { useEffect } from "react";
import { LoadFailure, StaleMark } from "../../../components/loadState/LoadFailure";
import { useTranslations } from "../../../i18n";
import { TokenUsageChart } from "./TokenUsageChart";
import type { UsageStatsHook } from "./usage";
import { UsageHistoryList } from "./UsageHistoryList";
import { UsageStatsPanel } from "./UsageStatsPanel";
import { serviceFailureText } from "../service/failureText";

// The settings tab "usage", drawn from the root's usage hook.
export function UsageTab({ usage }: { usage: UsageStatsHook }) {
  const t = useTranslations();
  // A visit after a failed fetch fetches again: the tab recovers once the service is back.
  const failedAtVisit = usage.status === "failed";
  const { refresh } = usage;
  useEffect(() => {
    if (failedAtVisit) void refresh();
    // Only at the visit, not at each later failure.
  }, []);
  const failure = usage.status === "failed" && (
    <LoadFailure reason={serviceFailureText(t, usage.error, { retrying: true })} onRetry={() => void usage.refresh()} testId="usage-failure" />
  );
  if (usage.isLoading) return <p className="p-8 text-center text-sm">{t.usage.loadingData}</p>;
  if (!usage.stats && usage.status !== "loaded") {
    return failure || <p className="p-8 text-center text-sm">{t.usage.loadingData}</p>;
  }
  if (!usage.stats) {
    return (
      <div className="flex flex-col items-center gap-2 p-8 text-center" data-testid="usage-empty">
        <BarChart3 size={28} className="text-foreground-secondary" />
        <h3 className="font-medium">{t.usage.noUsageData}</h3>
        <p className="text-sm text-foreground-secondary">{t.usage.noUsageDataDesc}</p>
      </div>
    );
  }
  return (
    <div className="space-y-4 p-4" data-testid="usage-tab">
      {failure && (
        <div className="flex flex-col items-center">
          <StaleMark />
          {failure}
        </div>
      )}
      <UsageStatsPanel stats={usage.stats} period={usage.period} onPeriodChange={usage.setPeriod} />
      <section className="rounded-lg border border-border p-3">
        <h3 className="mb-2 font-medium">{t.usage.tokenUsageChart}</h3>
        <TokenUsageChart data={usage.stats.daily_stats ?? []} height={200} />
      </section>
      <UsageHistoryList logs={usage.history} isLoading={usage.isLoading} onLoadMore={() => void usage.loadMoreHistory()} hasMore={usage.hasMoreHistory} />
    </div>
  );
}
