import { Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslations } from "../../../i18n";
import {
  backupMemoryNow, cancelMemorySubscription, formatDateTime, formatSize, getMemorySubscription, listMemoryBackups, subscribeMemoryBackup,
  type MemoryBackupRecord, type MemorySubscription,
} from "../memoryBackup";
import { BackupDialog } from "./BackupDialog";

export const NOTICE_FOR_MS = 3000;
const LISTED = 5;

// The configuration tab's cloud backup: subscription, Backup Now and the last backups.
export function CloudBackupSection({ getWalletKey }: { getWalletKey?: () => Promise<string | null> }) {
  const t = useTranslations();
  const m = t.memoryBackup;
  const [subscription, setSubscription] = useState<MemorySubscription | null>(null);
  const [backups, setBackups] = useState<MemoryBackupRecord[]>([]);
  const [lastHash, setLastHash] = useState<string | null>(null);
  const [busy, setBusy] = useState<"subscribing" | "cancelling" | "backing" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"subscribe" | "cancel" | null>(null);

  const loadBackups = async () => {
    const list = await listMemoryBackups(LISTED);
    setBackups(list);
    if (list.length > 0) setLastHash(list[0].content_hash);
  };
  useEffect(() => {
    void getMemorySubscription().then((found) => {
      setSubscription(found);
      if (found?.status === "active") void loadBackups();
    });
  }, []);
  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_FOR_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const active = subscription?.status === "active";
  const reactivation = !!subscription && !active && !!subscription.next_billing_at && new Date(subscription.next_billing_at).getTime() > Date.now();

  const backupNow = async () => {
    if (!getWalletKey) return;
    setBusy("backing");
    setError(null);
    setNotice(null);
    try {
      const key = await getWalletKey();
      if (!key) return setError(m.unlockWalletFirst);
      const result = await backupMemoryNow(key, lastHash);
      if (result.success && result.status === "no_change") setNotice(m.noChanges);
      else if (result.success && result.backup) {
        const record = result.backup;
        setLastHash(record.content_hash);
        setBackups((held) => [record, ...held].slice(0, LISTED));
      } else if (!result.success) setError(result.error || m.backupFailed);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(null);
    }
  };
  const subscribe = async () => {
    setBusy("subscribing");
    setError(null);
    try {
      setSubscription(await subscribeMemoryBackup());
      setDialog(null);
      void loadBackups();
    } catch (failure) {
      const text = failure instanceof Error ? failure.message : String(failure);
      setError(text === "insufficient_points" ? m.insufficientPoints : text === "insufficient_allowance" ? m.insufficientAllowance : text);
    } finally {
      setBusy(null);
    }
  };
  const cancel = async () => {
    setBusy("cancelling");
    try {
      await cancelMemorySubscription();
      setSubscription((held) => (held ? { ...held, status: "cancelled" } : held));
      setDialog(null);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(null);
    }
  };

  const newest = backups[0];
  return (
    <section className="space-y-2 rounded-lg border border-border p-4 text-sm" data-testid="cloud-backup">
      <h3 className="font-medium">{m.cloudBackupTitle}</h3>
      <p className="text-foreground-secondary">{m.cloudBackupDesc}</p>
      <div className="flex items-center gap-2">
        <span className="flex-1">
          {m.enableCloudBackup} <span className="text-xs text-foreground-secondary">{m.pricePerMonth}</span>
        </span>
        <button
          type="button"
          role="switch"
          aria-checked={active}
          aria-label={m.enableCloudBackup}
          disabled={busy === "subscribing"}
          onClick={() => setDialog(active ? "cancel" : "subscribe")}
          className={`h-5 w-9 rounded-full ${active ? "bg-accent-green" : "bg-gray-400"}`}
        />
      </div>
      {subscription?.status === "past_due" && <p className="text-red-500">{m.insufficientPaused}</p>}
      {active && (
        <div className="space-y-2">
          <div className="flex items-center gap-2">
            <span className="h-2 w-2 rounded-full bg-green-500" /> {m.subscriptionActive}
            {subscription?.next_billing_at && (
              <span className="ms-auto text-xs">
                {m.nextBilling}
                {formatDateTime(subscription.next_billing_at)}
              </span>
            )}
          </div>
          {newest && (
            <p className="text-xs" data-testid="last-backup">
              {m.lastBackup}
              {formatDateTime(newest.created_at)} ({newest.file_count} {m.filesCount}, {formatSize(newest.total_size)})
            </p>
          )}
          <button
            type="button"
            disabled={busy === "backing" || !getWalletKey}
            onClick={() => void backupNow()}
            className="flex items-center gap-1 rounded bg-accent-green px-3 py-1 text-white disabled:opacity-50"
          >
            {busy === "backing" && <Loader2 size={12} className="animate-spin" />}
            {busy === "backing" ? m.backingUp : m.backupNow}
          </button>
          {backups.length > 0 && (
            <details>
              <summary>{m.backupHistory}</summary>
              <ul>
                {backups.map((b) => (
                  <li key={b.id} data-testid="backup-row">
                    {formatDateTime(b.created_at)} · {b.file_count} {m.filesCount} · {formatSize(b.total_size)}
                  </li>
                ))}
              </ul>
            </details>
          )}
          <button type="button" className="text-xs underline" onClick={() => setDialog("cancel")}>
            {m.cancelSubscription}
          </button>
        </div>
      )}
      {error && <p role="alert" className="rounded bg-red-500/10 p-2 text-red-500">{error}</p>}
      {notice && <p role="status" className="rounded bg-green-500/10 p-2 text-green-600">{notice}</p>}
      {dialog === "subscribe" && (
        <BackupDialog
          title={reactivation ? m.reactivateTitle : m.subscribeTitle}
          text={reactivation ? m.reactivateDesc : m.subscribeDesc}
          dismiss={t.common.cancel}
          confirm={reactivation ? m.confirmSubscribe : m.confirmSubscribeWithPrice}
          busy={busy === "subscribing"}
          onDismiss={() => setDialog(null)}
          onConfirm={() => void subscribe()}
        />
      )}
      {dialog === "cancel" && (
        <BackupDialog
          title={m.cancelTitle}
          text={m.cancelDesc}
          dismiss={m.keepSubscription}
          confirm={busy === "cancelling" ? t.approve.cancelling : m.confirmCancel}
          busy={busy === "cancelling"}
          onDismiss={() => setDialog(null)}
          onConfirm={() => void cancel()}
        />
      )}
    </section>
  );
}
