import { Check, Copy, RefreshCw } from "lucide-react";
import { useTranslations } from "../../../i18n";
import { LoadFailure, StaleMark, type LoadStatus } from "../../../components/loadState/LoadFailure";
import { useTimedFlag } from "../useTimedFlag";
import { TransactionHistoryList } from "./TransactionHistoryList";
import { serviceFailureText } from "../service/failureText";
import type { SpenderStatus } from "../chain/useChainPoints";
import { AllowanceCard } from "./AllowanceCard";

export const COPIED_MARK_MS = 2000;

export interface PointsDisplayProps {
  // null while no balance has arrived.
  points: number | null;
  // Of the balance shown; a failure names its reason in `error`.
  status: LoadStatus;
  error?: string | null;
  // Where the balance shown comes from: the chain once read, else the service.
  source?: "service" | "chain";
  // Of the on-chain balance: "failed" while its latest read failed on every node (the
  // figure, when it is the chain's, is then stale).
  chainStatus?: LoadStatus;
  isLoading: boolean;
  onRefresh: () => void;
  tarnquillId?: string;
  onBuyPoints: () => void;
  onViewAccount: () => void;
  // The allowance last read (null: none read). The card shows whenever the chain is
  // configured (`spenderStatus` given): the allowance, or why there is none, with Retry.
  chainAllowance?: string | null;
  allowanceStatus?: LoadStatus;
  spenderStatus?: SpenderStatus;
  needsApproval: boolean;
  onApprove: () => void;
}

export { allowanceText } from "./AllowanceCard";

function CopyId({ id }: { id: string }) {
  const [copied, markCopied] = useTimedFlag(COPIED_MARK_MS);
  return (
    <span className="flex items-center gap-1 text-xs text-foreground-secondary">
      ID: <span className="font-mono">{id}</span>
      <button
        type="button"
        aria-label="copy"
        onClick={() => void navigator.clipboard?.writeText(id).then(markCopied, () => {})}
        className="p-1"
      >
        {copied ? <Check size={12} /> : <Copy size={12} />}
      </button>
    </span>
  );
}

// The settings tab "points": balance, allowance and the recent transactions.
export function PointsDisplay(props: PointsDisplayProps) {
  const t = useTranslations();
  const { points, isLoading, onRefresh, tarnquillId, chainAllowance, needsApproval } = props;
  const chainFailed = props.chainStatus === "failed";
  const allowanceFailed = props.allowanceStatus === "failed";
  const stale = props.status === "failed" || (props.source === "chain" && chainFailed);
  return (
    <div className="space-y-4 p-4" data-testid="points-display">
      <p className="text-sm text-red-500">{t.points.privateKeyWarning}</p>
      <section className="relative rounded-lg border border-border p-4">
        <button type="button" aria-label="refresh" onClick={onRefresh} className="absolute end-2 top-2 p-1">
          <RefreshCw size={14} className={isLoading ? "animate-spin" : ""} />
        </button>
        <div className="text-sm text-foreground-secondary">
          {t.points.pointsBalance}{" "}
          <span className="rounded bg-background-secondary px-1.5 text-xs" data-testid="points-source">
            {props.source === "chain" ? t.points.chainBalance : t.points.serviceBalance}
          </span>
        </div>
        {points != null ? (
          <div className="text-2xl font-semibold" data-testid="points-balance">
            {points.toLocaleString()} <span className="text-sm font-normal">{t.points.pts}</span>
            {stale && (
              <>
                {" "}
                <StaleMark />
              </>
            )}
          </div>
        ) : props.status !== "failed" ? (
          <div className="text-2xl font-semibold text-foreground-secondary" data-testid="points-balance" aria-busy>
            …
          </div>
        ) : null}
        {props.status === "failed" && (
          <LoadFailure reason={props.error ? serviceFailureText(t, props.error, { retrying: true }) : t.points.balanceUnavailable} onRetry={onRefresh} testId="points-balance-failure" />
        )}
        {chainFailed && <LoadFailure reason={t.points.chainBalanceUnavailable} onRetry={onRefresh} testId="chain-balance-failure" />}
        {tarnquillId && <CopyId id={tarnquillId} />}
        <div className="mt-3 flex gap-2">
          <button type="button" onClick={props.onBuyPoints} className="rounded bg-accent-green px-3 py-1 text-white">
            {t.points.buyPoints}
          </button>
          <button type="button" onClick={props.onViewAccount} className="rounded border border-border px-3 py-1">
            {t.points.viewAccount}
          </button>
        </div>
      </section>
      {(props.spenderStatus !== undefined || chainAllowance != null || allowanceFailed) && (
        <AllowanceCard
          allowance={chainAllowance ?? null}
          allowanceStatus={props.allowanceStatus}
          spenderStatus={props.spenderStatus}
          needsApproval={needsApproval}
          onApprove={props.onApprove}
          onRetry={onRefresh}
        />
      )}
      <TransactionHistoryList maxItems={50} showHeader />
    </div>
  );
}
