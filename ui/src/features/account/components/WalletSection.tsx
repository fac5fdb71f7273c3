import { Download, LogOut } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslations } from "../../../i18n";
import { useWallet } from "../useWallet";
import { Modal } from "../../../components/modal/Modal";
import { KeyBox } from "./KeyBox";
import { primaryButton, secondaryButton } from "./PasswordFields";

// Escape closes; the backdrop only where nothing typed is lost.
interface DialogProps {
  children: ReactNode;
  testId: string;
  label: string;
  onClose: () => void;
  closeOnBackdrop?: boolean;
}
function Dialog({ children, testId, label, onClose, closeOnBackdrop = false }: DialogProps) {
  return (
    <Modal label={label} onClose={onClose} closeOnBackdrop={closeOnBackdrop} backdropClassName="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4" className="flex w-full max-w-md flex-col gap-3 rounded-xl bg-background-primary p-5 shadow-xl">
      <div data-testid={testId} className="contents">
        {children}
      </div>
    </Modal>
  );
}

// The export dialog: the password, then the key. Closing forgets the key, the password,
// the error and whether the key was shown (the dialog is mounted afresh each time).
function ExportDialog({ unlock, onClose }: { unlock: (password: string) => Promise<string | null>; onClose: () => void }) {
  const t = useTranslations();
  const [password, setPassword] = useState("");
  const [key, setKey] = useState<string | null>(null);
  const [wrong, setWrong] = useState(false);
  const submit = async () => {
    const opened = await unlock(password);
    setWrong(opened === null);
    setKey(opened);
  };
  if (key)
    return (
      <Dialog testId="export-dialog" label={t.wallet.exportWallet} onClose={onClose}>
        <h3 className="text-lg font-semibold">{t.wallet.exportWallet}</h3>
        <p className="rounded-lg border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-500">{t.wallet.mnemonicWarning}</p>
        <KeyBox value={key} copyLabel={t.common.copy ?? "Copy"} copiedLabel={t.common.copied ?? "Copied"} />
        <button type="button" className={primaryButton} onClick={onClose}>{t.common.done}</button>
      </Dialog>
    );
  return (
    <Dialog testId="export-dialog" label={t.wallet.exportWallet} onClose={onClose}>
      <h3 className="text-lg font-semibold">{t.wallet.exportWallet}</h3>
      <form className="flex flex-col gap-2" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <label className="flex flex-col gap-1 text-sm">
          {t.wallet.enterPasswordToExport}
          <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} placeholder={t.wallet.password}
            className="rounded-lg border border-border bg-background-secondary px-3 py-2" />
        </label>
        {wrong && <p role="alert" className="text-sm text-red-500">{t.wallet.wrongPassword}</p>}
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={onClose}>{t.common.cancel}</button>
          <button type="submit" className={primaryButton}>{t.wallet.unlock}</button>
        </div>
      </form>
    </Dialog>
  );
}

interface CardProps {
  title: string;
  text: string;
  danger: boolean;
  button: ReactNode;
  onClick: () => void;
}

function Card({ title, text, danger, button, onClick }: CardProps) {
  return (
    <div className={`flex items-center justify-between gap-4 rounded-xl border p-4 ${danger ? "border-red-500/40" : "border-border"}`}>
      <div>
        <p className={`font-medium ${danger ? "text-red-500" : ""}`}>{title}</p>
        <p className="text-sm text-text-secondary">{text}</p>
      </div>
      <button type="button" onClick={onClick}
        className={`flex items-center gap-1 rounded-lg px-3 py-1.5 ${danger ? "bg-red-500 text-white" : "border border-border"}`}>
        {button}
      </button>
    </div>
  );
}

// The wallet part of the configuration tab: export the key, close the wallet.
export function WalletSection({ onLogout }: { onLogout: () => void }) {
  const t = useTranslations();
  const wallet = useWallet();
  const [dialog, setDialog] = useState<"export" | "logout" | null>(null);
  if (wallet.isLoading) return null;
  if (!wallet.wallet) return <p className="text-sm text-text-secondary">{t.wallet.noWallet}</p>;
  return (
    <div className="flex flex-col gap-3" data-testid="wallet-section">
      <Card title={t.wallet.exportWallet} text={t.wallet.exportDesc} danger={false} onClick={() => setDialog("export")}
        button={<><Download size={14} /> {t.wallet.export}</>} />
      <Card title={t.wallet.logout} text={t.wallet.logoutDesc} danger onClick={() => setDialog("logout")}
        button={<><LogOut size={14} /> {t.wallet.logout}</>} />
      {dialog === "export" && <ExportDialog unlock={wallet.unlockPrivateKey} onClose={() => setDialog(null)} />}
      {dialog === "logout" && (
        <Dialog testId="logout-dialog" label={t.wallet.confirmLogout} onClose={() => setDialog(null)} closeOnBackdrop>
          <h3 className="text-lg font-semibold">{t.wallet.confirmLogout}</h3>
          <p className="text-sm text-text-secondary">{t.wallet.logoutWarning}</p>
          <div className="flex gap-2">
            <button type="button" className={secondaryButton} onClick={() => setDialog(null)}>{t.common.cancel}</button>
            <button type="button" className="flex-1 rounded-lg bg-red-500 px-4 py-2.5 font-medium text-white"
              onClick={async () => { await wallet.logout(); setDialog(null); onLogout(); }}>
              {t.wallet.confirmLogoutBtn}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
