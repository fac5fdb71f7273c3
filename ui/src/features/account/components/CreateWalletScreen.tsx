import { AlertTriangle } from "lucide-react";
import { useState } from "react";
import { useTranslations } from "../../../i18n";
import { authLog } from "../logs";
import type { NewWallet } from "../wallet";
import { KeyBox } from "./KeyBox";
import { PasswordFields, StepFrame, passwordProblem } from "./PasswordFields";

export interface CreateWalletScreenProps {
  onComplete: (privateKey: string, password: string) => void;
  onBack: () => void;
  createWallet: () => Promise<NewWallet>;
}

// A new account: a password first, then the new key shown to be saved.
export function CreateWalletScreen({ onComplete, onBack, createWallet }: CreateWalletScreenProps) {
  const t = useTranslations();
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [created, setCreated] = useState<NewWallet | null>(null);

  const create = async () => {
    setError(null);
    const problem = passwordProblem(password, confirm, t);
    if (problem) return setError(problem);
    setCreating(true);
    try {
      setCreated(await createWallet());
    } catch (failure) {
      setError((failure instanceof Error && failure.message) || t.createWallet.createFailed);
    } finally {
      setCreating(false);
    }
  };

  const handleFinish = () => {
    authLog.info("handleFinish", { hasResult: !!created, hasPassword: !!password });
    if (created) onComplete(created.mnemonic, password);
  };

  if (created)
    return (
      <StepFrame testId="create-wallet-key" title={t.createWallet.savePrivateKey} error={null} onCancel={() => setCreated(null)}
        action={t.createWallet.savedAndComplete} onAction={handleFinish}>
        <div className="rounded-lg border border-yellow-500/40 bg-yellow-500/10 p-3 text-sm">
          <p className="mb-1 flex items-center gap-1 font-medium"><AlertTriangle size={14} /> {t.createWallet.importantTip}</p>
          <ul className="list-disc ps-5">
            <li>{t.createWallet.tip1}</li>
            <li>{t.createWallet.tip2}</li>
            <li>{t.createWallet.tip3}</li>
          </ul>
        </div>
        <p className="text-sm font-medium">{t.createWallet.privateKeyLabel}</p>
        <KeyBox value={created.mnemonic} copyLabel={t.createWallet.copyKey} />
      </StepFrame>
    );

  return (
    <StepFrame testId="create-wallet" title={t.createWallet.title} description={t.createWallet.description} error={error}
      onCancel={onBack} action={creating ? t.createWallet.creating : t.createWallet.createAccount} onAction={create} actionDisabled={creating}>
      <PasswordFields password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} />
    </StepFrame>
  );
}
