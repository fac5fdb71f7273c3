// What a section shows when its data did not arrive: the reason (in the user's words:
// see features/account/service/failureText.ts) and a Retry. A section that
// still holds an earlier answer shows it with `StaleMark` beside this, never a made-up zero
// or an empty list.
import { AlertCircle, Clock } from "lucide-react";
import { fillIsolated, useTranslations } from "../../i18n";

// The three states of data fetched from elsewhere: nothing yet, the last fetch failed, or
// the answer is here (an empty list only when the answer said so).
export type LoadStatus = "loading" | "failed" | "loaded";

export function LoadFailure({ reason, onRetry, testId }: { reason: string; onRetry: () => void; testId?: string }) {
  const t = useTranslations();
  return (
    <div role="alert" data-testid={testId ?? "load-failure"} className="flex flex-col items-center gap-2 p-4 text-center text-sm">
      <p className="flex items-center gap-1 text-red-500">
        <AlertCircle size={14} className="shrink-0" />
        <span>{fillIsolated(t.common.loadFailed, { reason })}</span>
      </p>
      <button type="button" onClick={onRetry} className="rounded border border-border px-3 py-1 hover:bg-background-secondary">
        {t.common.retry}
      </button>
    </div>
  );
}

// Beside a value kept from an earlier answer while the latest fetch failed.
export function StaleMark() {
  const t = useTranslations();
  return (
    <span data-testid="stale-mark" title={t.common.stale} className="inline-flex items-center gap-1 text-xs text-yellow-600">
      <Clock size={12} />
      {t.common.stale}
    </span>
  );
}
