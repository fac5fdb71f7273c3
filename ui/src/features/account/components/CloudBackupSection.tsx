import { Loader2 } from "lucide-react";
import { useTranslations, type Translations } from "../../../i18n";
import { formatDateTime, formatSize, type MemoryBackupRecord, type MemorySubscription } from "../memoryBackup";
import { BackupDialog } from "./BackupDialog";
import { useCloudBackup, type BackupBusy } from "./useCloudBackup";
import { serviceFailureText } from "../service/failureText";

type BackupTexts = Translations["memoryBackup"];

// The configuration tab's cloud backup: subscription, Backup Now and the last backups.
export function CloudBackupSection({ getWalletKey }: { getWalletKey?: () => Promise<string | null> }) {
  const t = useTranslations();
  const m = t.memoryBackup;
  const backup = useCloudBackup(getWalletKey, m, t.common.resultUnknown);
  const { subscription, busy, error, notice, dialog, setDialog } = backup;
  const active = subscription?.status === "active";
  const reactivation = !!subscription && !active && !!subscription.next_billing_at && new Date(subscription.next_billing_at).getTime() > Date.now();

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
        <ActiveSubscription
          m={m}
          subscription={subscription}
          backups={backup.backups}
          busy={busy}
          canBackUp={!!getWalletKey}
          onBackupNow={() => void backup.backupNow()}
          onCancel={() => setDialog("cancel")}
        />
      )}
      {error && <p role="alert" className="rounded bg-red-500/10 p-2 text-red-500" dir="auto">{serviceFailureText(t, error)}</p>}
      {notice && <p role="status" className="rounded bg-green-500/10 p-2 text-green-600">{notice}</p>}
      {dialog === "subscribe" && (
        <BackupDialog
          title={reactivation ? m.reactivateTitle : m.subscribeTitle}
          text={reactivation ? m.reactivateDesc : m.subscribeDesc}
          dismiss={t.common.cancel}
          confirm={reactivation ? m.confirmSubscribe : m.confirmSubscribeWithPrice}
          busy={busy === "subscribing"}
          onDismiss={() => setDialog(null)}
          onConfirm={() => void backup.subscribe()}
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
          onConfirm={() => void backup.cancel()}
        />
      )}
    </section>
  );
}

interface ActiveSubscriptionProps {
  m: BackupTexts;
  subscription: MemorySubscription;
  backups: MemoryBackupRecord[];
  busy: BackupBusy;
  canBackUp: boolean;
  onBackupNow: () => void;
  onCancel: () => void;
}

// An active subscription: its next billing, the newest backup, Backup Now, the history.
function ActiveSubscription({ m, subscription, backups, busy, canBackUp, onBackupNow, onCancel }: ActiveSubscriptionProps) {
  const newest = backups[0];
  return (
    <div className="space-y-2">
      <div className="flex items-center gap-2">
        <span className="h-2 w-2 rounded-full bg-green-500" /> {m.subscriptionActive}
        {subscription.next_billing_at && (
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
        disabled={busy === "backing" || !canBackUp}
        onClick={onBackupNow}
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
      <button type="button" className="text-xs underline" onClick={onCancel}>
        {m.cancelSubscription}
      </button>
    </div>
  );
}
