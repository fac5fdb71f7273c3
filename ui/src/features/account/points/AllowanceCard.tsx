// The points tab's allowance card. It is there whenever the chain is configured: with the
// allowance last read, or with the reason there is none (the service names no spender this
// panel accepts; the spender or the allowance could not be read) and Retry. Each is also tried
// again by itself every 30 s (the chain hook's retry), so a mended answer shows without a click.
import { LoadFailure, StaleMark, type LoadStatus } from "../../../components/loadState/LoadFailure";
import { useTranslations } from "../../../i18n";
import type { SpenderStatus } from "../chain/useChainPoints";

const UNLIMITED_ABOVE = 1e15;

// "Unlimited" above 10^15, else the grouped number with the unit.
export function allowanceText(allowance: string, unlimited: string, unit: string): string {
  const value = Number(allowance) || 0;
  return value > UNLIMITED_ABOVE ? unlimited : `${value.toLocaleString()} ${unit}`;
}

interface Props {
  allowance: string | null;
  allowanceStatus?: LoadStatus;
  spenderStatus?: SpenderStatus;
  needsApproval: boolean;
  onApprove: () => void;
  onRetry: () => void;
}

function AllowanceState({ allowance, allowanceStatus, spenderStatus, onRetry }: Omit<Props, "needsApproval" | "onApprove">) {
  const t = useTranslations();
  if (spenderStatus === "refused") {
    return (
      <div role="alert" data-testid="allowance-no-spender" className="space-y-2">
        <p className="text-red-500">{t.points.spenderNotAccepted}</p>
        <button type="button" onClick={onRetry} className="rounded border border-border px-3 py-1 hover:bg-background-secondary">
          {t.common.retry}
        </button>
      </div>
    );
  }
  if (spenderStatus === "failed") return <LoadFailure reason={t.points.spenderUnavailable} onRetry={onRetry} testId="allowance-spender-failure" />;
  if (allowance != null) {
    return (
      <div>
        {t.points.currentAllowance}
        {allowanceText(allowance, t.points.unlimited, t.points.pts)}
        {allowanceStatus === "failed" && (
          <>
            {" "}
            <StaleMark />
          </>
        )}
      </div>
    );
  }
  if (allowanceStatus === "failed") {
    return (
      <div data-testid="allowance-unavailable" role="alert" className="space-y-2">
        <p className="text-red-500">{t.points.allowanceUnavailable}</p>
        <button type="button" onClick={onRetry} className="rounded border border-border px-3 py-1 hover:bg-background-secondary">
          {t.common.retry}
        </button>
      </div>
    );
  }
  return (
    <div className="text-foreground-secondary" data-testid="allowance-loading" aria-busy>
      …
    </div>
  );
}

export function AllowanceCard({ needsApproval, onApprove, ...state }: Props) {
  const t = useTranslations();
  return (
    <section
      className={`rounded-lg border p-4 ${needsApproval ? "border-yellow-500 bg-yellow-500/10" : "border-border"}`}
      data-testid="allowance-card"
    >
      <div className="text-sm text-foreground-secondary">{t.points.allowanceAmount}</div>
      <AllowanceState {...state} />
      {needsApproval && <p className="text-sm text-yellow-600">{t.points.insufficientAllowance}</p>}
      <button type="button" onClick={onApprove} className="mt-2 rounded border border-border px-3 py-1">
        {t.points.setAllowance}
      </button>
    </section>
  );
}
