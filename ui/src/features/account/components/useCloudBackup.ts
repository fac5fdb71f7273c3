// The cloud backup's state and its three actions: subscribe, cancel and Backup Now.
import { useEffect, useState } from "react";
import type { Translations } from "../../../i18n";
import {
  backupMemoryNow, cancelMemorySubscription, getMemorySubscription, listMemoryBackups, subscribeMemoryBackup,
  type MemoryBackupRecord, type MemorySubscription,
} from "../memoryBackup";
import { notifyPointsChanged } from "../points/points";
import { ResultUnknownError } from "../service/resultUnknown";

export const NOTICE_FOR_MS = 3000;
const LISTED = 5;

type BackupTexts = Translations["memoryBackup"];
export type BackupBusy = "subscribing" | "cancelling" | "backing" | null;
export type BackupDialogKind = "subscribe" | "cancel" | null;

const failureText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

// A notice that goes by itself NOTICE_FOR_MS after it is shown.
function useFadingNotice() {
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_FOR_MS);
    return () => clearTimeout(timer);
  }, [notice]);
  return [notice, setNotice] as const;
}

// `unknownText` is shown when a request that changes state lost its answer; what it may have
// changed (the subscription, the list, the points) is read again.
export function useCloudBackup(getWalletKey: (() => Promise<string | null>) | undefined, m: BackupTexts, unknownText: string) {
  const [subscription, setSubscription] = useState<MemorySubscription | null>(null);
  const [backups, setBackups] = useState<MemoryBackupRecord[]>([]);
  const [lastHash, setLastHash] = useState<string | null>(null);
  const [busy, setBusy] = useState<BackupBusy>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useFadingNotice();
  const [dialog, setDialog] = useState<BackupDialogKind>(null);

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

  // Runs one action with its busy mark, which ends however the action ends.
  const busyWith = async (mark: Exclude<BackupBusy, null>, action: () => Promise<void>) => {
    setBusy(mark);
    try {
      await action();
    } finally {
      setBusy(null);
    }
  };

  const backupNow = async () => {
    if (!getWalletKey) return;
    setError(null);
    setNotice(null);
    await busyWith("backing", async () => {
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
        if (failure instanceof ResultUnknownError) {
          setError(unknownText);
          void loadBackups();
          return;
        }
        setError(failureText(failure));
      }
    });
  };
  const subscribe = async () => {
    setError(null);
    await busyWith("subscribing", async () => {
      try {
        setSubscription(await subscribeMemoryBackup());
        setDialog(null);
        void loadBackups();
      } catch (failure) {
        if (failure instanceof ResultUnknownError) {
          setError(unknownText);
          notifyPointsChanged();
          void getMemorySubscription().then((found) => {
            setSubscription(found);
            if (found?.status === "active") void loadBackups();
          });
          return;
        }
        const text = failureText(failure);
        setError(text === "insufficient_points" ? m.insufficientPoints : text === "insufficient_allowance" ? m.insufficientAllowance : text);
      }
    });
  };
  const cancel = () =>
    busyWith("cancelling", async () => {
      try {
        await cancelMemorySubscription();
        setSubscription((held) => (held ? { ...held, status: "cancelled" } : held));
        setDialog(null);
      } catch (failure) {
        setError(failureText(failure));
      }
    });

  return { subscription, backups, busy, error, notice, dialog, setDialog, backupNow, subscribe, cancel };
}
