import { ArrowDownLeft, ArrowUpRight, Loader2, Receipt, RefreshCw } from "lucide-react";
import { LoadFailure, StaleMark } from "../../../components/loadState/LoadFailure";
import { fillText, useTranslations } from "../../../i18n";
import { useTransactionHistory } from "./points";
import { amountText, channelLabel, historyTitle, relativeTime } from "./pointsHistory";
import { serviceFailureText } from "../service/failureText";

export interface TransactionHistoryListProps {
  maxItems?: number;
  showHeader?: boolean;
}

// The account's recent transactions, newest first as the service gives them.
export function TransactionHistoryList({ maxItems = 50, showHeader = true }: TransactionHistoryListProps) {
  const t = useTranslations();
  const { transactions, status, error, isLoading, isSyncing, refresh } = useTransactionHistory();
  const failure = status === "failed" && (
    <LoadFailure reason={error ? serviceFailureText(t, error, { retrying: true }) : t.transaction.loading} onRetry={() => void refresh()} testId="history-failure" />
  );
  // Nothing received yet: a placeholder while it loads, the reason when it failed; "no
  // records" only when the service's answer was empty.
  if (status === "failed" && transactions.length === 0) return failure;
  if ((status === "loading" || isLoading) && transactions.length === 0) {
    return (
      <div className="flex items-center justify-center gap-2 p-6 text-sm text-foreground-secondary">
        <Loader2 size={16} className="animate-spin" /> {t.transaction.loading}
      </div>
    );
  }
  if (transactions.length === 0 && status === "loaded") {
    return (
      <div className="flex flex-col items-center gap-1 p-6 text-center text-sm" data-testid="history-empty">
        <Receipt size={24} className="text-foreground-secondary" />
        <div>{t.transaction.noRecords}</div>
        <div className="text-foreground-secondary">{t.transaction.noRecordsDesc}</div>
      </div>
    );
  }
  const now = new Date();
  return (
    <div className="space-y-2" data-testid="history-list">
      {showHeader && (
        <div className="flex items-center gap-2">
          <h3 className="font-medium">{t.transaction.title}</h3>
          {status === "failed" && <StaleMark />}
          {isSyncing && (
            <span className="flex items-center gap-1 text-xs text-foreground-secondary">
              <Loader2 size={12} className="animate-spin" /> {t.transaction.syncing}
            </span>
          )}
          <button
            type="button"
            title={t.transaction.refreshSync}
            aria-label={t.transaction.refreshSync}
            disabled={isSyncing}
            onClick={() => void refresh()}
            className="ms-auto p-1"
          >
            <RefreshCw size={14} className={isSyncing ? "animate-spin" : ""} />
          </button>
        </div>
      )}
      {failure}
      <ul className="divide-y divide-border">
        {transactions.slice(0, maxItems).map((entry) => {
          const received = entry.type === "received";
          const label = channelLabel(entry.channelSource);
          return (
            <li key={entry.txHash} className="flex items-center gap-2 py-2 text-sm" data-testid="history-row">
              {received ? <ArrowDownLeft size={14} className="text-green-500" /> : <ArrowUpRight size={14} className="text-red-500" />}
              <span className="min-w-0 flex-1 truncate">
                {historyTitle(entry)}
                {label && <span className="text-foreground-secondary"> · {label}</span>}
              </span>
              <span className="text-xs text-foreground-secondary">{relativeTime(entry.timestamp, now, t)}</span>
              <span className={received ? "text-green-500" : "text-red-500"}>{amountText(entry)}</span>
            </li>
          );
        })}
      </ul>
      {transactions.length >= maxItems && (
        <p className="text-center text-xs text-foreground-secondary">{fillText(t.transaction.onlyRecent, { n: maxItems })}</p>
      )}
    </div>
  );
}
