import { ShieldAlert } from "lucide-react";
import { useState } from "react";
import { useTranslations } from "../../../i18n";
import { ErrorBox } from "./KeyBox";
import { PasswordFields, passwordProblem, primaryButton, secondaryButton } from "./PasswordFields";

export interface ImportWalletScreenProps {
  onComplete: (privateKey: string, password: string) => void;
  onBack: () => void;
}

// The key's form: optional "0x" (lower case only), then exactly 64 hexadecimal digits.
export function importKeyProblem(input: string): "empty" | "format" | null {
  const trimmed = input.trim();
  if (!trimmed) return "empty";
  const digits = trimmed.startsWith("0x") ? trimmed.slice(2) : trimmed;
  return /^[0-9a-fA-F]{64}$/.test(digits) ? null : "format";
}

// An existing account: the private key first, then a password for this device.
export function ImportWalletScreen({ onComplete, onBack }: ImportWalletScreenProps) {
  const t = useTranslations();
  const [key, setKey] = useState("");
  const [step, setStep] = useState<"key" | "password">("key");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);

  const next = () => {
    const problem = importKeyProblem(key);
    if (problem) return setError(problem === "empty" ? t.importWallet.enterPrivateKey : t.importWallet.invalidFormat);
    setError(null);
    setStep("password");
  };
  const finish = () => {
    const problem = passwordProblem(password, confirm, t);
    if (problem) return setError(problem);
    setError(null);
    onComplete(key.trim(), password);
  };

  if (step === "password")
    return (
      <div className="flex flex-col gap-4" data-testid="import-wallet-password">
        <h2 className="text-xl font-semibold">{t.importWallet.setPasswordTitle}</h2>
        <p className="text-sm text-text-secondary">{t.importWallet.setPasswordDesc}</p>
        <PasswordFields password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} />
        <ErrorBox text={error} />
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={() => { setStep("key"); setError(null); }}>{t.common.cancel}</button>
          <button type="button" className={primaryButton} onClick={finish}>{t.importWallet.importAccount}</button>
        </div>
      </div>
    );

  return (
    <div className="flex flex-col gap-4" data-testid="import-wallet">
      <h2 className="text-xl font-semibold">{t.importWallet.title}</h2>
      <p className="text-sm text-text-secondary">{t.importWallet.description}</p>
      <div className="flex gap-2 rounded-lg border border-yellow-500/40 bg-yellow-500/10 p-3 text-sm">
        <ShieldAlert size={16} className="shrink-0" /> {t.importWallet.securityWarning}
      </div>
      <label className="flex flex-col gap-1 text-sm">
        {t.importWallet.privateKeyLabel}
        <textarea rows={3} value={key} onChange={(e) => setKey(e.target.value)} placeholder={t.importWallet.privateKeyPlaceholder}
          spellCheck={false} autoComplete="off" className="rounded-lg border border-border bg-background-secondary p-3 font-mono text-sm" />
      </label>
      <ErrorBox text={error} />
      <div className="flex gap-2">
        <button type="button" className={secondaryButton} onClick={onBack}>{t.common.cancel}</button>
        <button type="button" className={primaryButton} onClick={next} disabled={!key.trim()}>{t.importWallet.nextStep}</button>
      </div>
    </div>
  );
}
