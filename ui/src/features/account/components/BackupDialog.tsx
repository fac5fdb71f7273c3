import { Loader2 } from "lucide-react";
import { Modal } from "../../../components/modal/Modal";

export interface BackupDialogProps {
  title: string;
  text: string;
  dismiss: string;
  confirm: string;
  busy: boolean;
  onDismiss: () => void;
  onConfirm: () => void;
}

// The subscribe and cancel questions of the cloud backup, over the whole view.
export function BackupDialog({ title, text, dismiss, confirm, busy, onDismiss, onConfirm }: BackupDialogProps) {
  return (
    <Modal label={title} onClose={onDismiss} closeOnBackdrop closable={!busy} className="w-full max-w-md space-y-3 rounded-lg border border-border bg-background p-4">
        <h3 className="font-semibold">{title}</h3>
        <p className="text-sm">{text}</p>
        <div className="flex justify-end gap-2">
          <button type="button" onClick={onDismiss} className="rounded border border-border px-3 py-1">
            {dismiss}
          </button>
          <button type="button" disabled={busy} onClick={onConfirm} className="flex items-center gap-1 rounded bg-accent-green px-3 py-1 text-white disabled:opacity-50">
            {busy && <Loader2 size={12} className="animate-spin" />} {confirm}
          </button>
        </div>
    </Modal>
  );
}
