import { ShieldAlert } from "lucide-react";
import { useState } from "react";
import { useTranslations } from "../../../i18n";
import { PasswordFields, StepFrame, passwordProblem } from "./PasswordFields";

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
      <StepFrame testId="import-wallet-password" title={t.importWallet.setPasswordTitle} description={t.importWallet.setPasswordDesc}
        error={error} onCancel={() => { setStep("key"); setError(null); }} action={t.importWallet.importAccount} onAction={finish}>
        <PasswordFields password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} />
      </StepFrame>
    );

  return (
    <StepFrame testId="import-wallet" title={t.importWallet.title} description={t.importWallet.description} error={error}
      onCancel={onBack} action={t.importWallet.nextStep} onAction={next} actionDisabled={!key.trim()}>
      <div className="flex gap-2 rounded-lg border border-yellow-500/40 bg-yellow-500/10 p-3 text-sm">
        <ShieldAlert size={16} className="shrink-0" /> {t.importWallet.securityWarning}
      </div>
      <label className="flex flex-col gap-1 text-sm">
        {t.importWallet.privateKeyLabel}
        <textarea rows={3} value={key} onChange={(e) => setKey(e.target.value)} placeholder={t.importWallet.privateKeyPlaceholder}
          spellCheck={false} autoComplete="off" className="rounded-lg border border-border bg-background-secondary p-3 font-mono text-sm" />
      </label>
    </StepFrame>
  );
}
