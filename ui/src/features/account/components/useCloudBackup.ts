// The cloud backup's state and its three actions: subscribe, cancel and Backup Now. The
// state is the account's signed in (accountSession.ts): read again when it changes, and an
// answer for an earlier account is dropped.
import { useEffect, useState } from "react";
import { currentAccountGeneration, isCurrentAccount, useAccountGeneration, useAccountState } from "../accountSession";
import type { Translations } from "../../../i18n";
import {
  backupMemoryNow, cancelMemorySubscription, getMemorySubscription, listMemoryBackups, subscribeMemoryBackup,
  type MemoryBackupRecord, type MemorySubscription,
} from "../memoryBackup";
import { notifyPointsChanged } from "../points/points";
import { ResultUnknownError } from "../service/resultUnknown";
import { errorText } from "../../../lib/errors/errorText";

export const NOTICE_FOR_MS = 3000;
const LISTED = 5;

type BackupTexts = Translations["memoryBackup"];
export type BackupBusy = "subscribing" | "cancelling" | "backing" | null;
export type BackupDialogKind = "subscribe" | "cancel" | null;

// A notice that goes by itself NOTICE_FOR_MS after it is shown.
function useFadingNotice() {
  const [notice, setNotice] = useAccountState<string | null>(null);
  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_FOR_MS);
    return () => clearTimeout(timer);
  }, [notice, setNotice]);
  return [notice, setNotice] as const;
}

// The last backups (newest first) and the content hash of the newest, the next collection's
// last hash.
function useBackupList() {
  const [backups, setBackups] = useAccountState<MemoryBackupRecord[]>([]);
  const [lastHash, setLastHash] = useAccountState<string | null>(null);
  const loadBackups = async () => {
    const asked = currentAccountGeneration();
    const list = await listMemoryBackups(LISTED);
    if (!isCurrentAccount(asked)) return;
    setBackups(list);
    if (list.length > 0) setLastHash(list[0].content_hash);
  };
  // New records (newest first) go on top; the list keeps LISTED.
  const addBackups = (added: MemoryBackupRecord[]) => {
    if (added.length === 0) return;
    setLastHash(added[0].content_hash);
    setBackups((held) => [...added, ...held.filter((b) => !added.some((a) => a.id === b.id))].slice(0, LISTED));
  };
  return { backups, lastHash, loadBackups, addBackups };
}

// `unknownText` is shown when a request that changes state lost its answer; what it may have
// changed (the subscription, the list, the points) is read again.
export function useCloudBackup(getWalletKey: (() => Promise<string | null>) | undefined, m: BackupTexts, unknownText: string) {
  const generation = useAccountGeneration();
  const [subscription, setSubscription] = useAccountState<MemorySubscription | null>(null);
  const { backups, lastHash, loadBackups, addBackups } = useBackupList();
  const [busy, setBusy] = useState<BackupBusy>(null);
  const [error, setError] = useAccountState<string | null>(null);
  const [notice, setNotice] = useFadingNotice();
  const [dialog, setDialog] = useAccountState<BackupDialogKind>(null);

  const loadSubscription = () => {
    const asked = currentAccountGeneration();
    void getMemorySubscription().then((found) => {
      if (!isCurrentAccount(asked)) return;
      setSubscription(found);
      if (found?.status === "active") void loadBackups();
    });
  };
  // When shown and at every change of the account signed in.
  useEffect(loadSubscription, [generation]);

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
      const asked = currentAccountGeneration();
      try {
        const key = await getWalletKey();
        if (!key) return setError(m.unlockWalletFirst);
        const result = await backupMemoryNow(key, lastHash);
        if (!isCurrentAccount(asked)) return;
        addBackups([result.backup, result.registered].filter((record): record is MemoryBackupRecord => !!record));
        if (result.success && result.status === "no_change") setNotice(m.noChanges);
        else if (!result.success) setError(result.error || m.backupFailed);
      } catch (failure) {
        if (!isCurrentAccount(asked)) return;
        if (failure instanceof ResultUnknownError) {
          setError(unknownText);
          void loadBackups();
          return;
        }
        setError(errorText(failure));
      }
    });
  };
  const subscribe = async () => {
    setError(null);
    await busyWith("subscribing", async () => {
      const asked = currentAccountGeneration();
      try {
        const found = await subscribeMemoryBackup();
        if (!isCurrentAccount(asked)) return;
        setSubscription(found);
        setDialog(null);
        void loadBackups();
      } catch (failure) {
        if (!isCurrentAccount(asked)) return;
        if (failure instanceof ResultUnknownError) {
          setError(unknownText);
          notifyPointsChanged();
          loadSubscription();
          return;
        }
        const text = errorText(failure);
        setError(text === "insufficient_points" ? m.insufficientPoints : text === "insufficient_allowance" ? m.insufficientAllowance : text);
      }
    });
  };
  const cancel = () =>
    busyWith("cancelling", async () => {
      const asked = currentAccountGeneration();
      try {
        await cancelMemorySubscription();
        if (!isCurrentAccount(asked)) return;
        setSubscription((held) => (held ? { ...held, status: "cancelled" } : held));
        setDialog(null);
      } catch (failure) {
        if (isCurrentAccount(asked)) setError(errorText(failure));
      }
    });

  return { subscription, backups, busy, error, notice, dialog, setDialog, backupNow, subscribe, cancel };
}
