import { useState } from "react";
import { useTranslations } from "../../../i18n";
import { primaryButton } from "./PasswordFields";

export interface WelcomeBackProps {
  // Signs the stored wallet in with the password; a failure (a wrong password included)
  // reaches the setup page's red box.
  onLogin: (password: string) => Promise<void>;
}

// The chooser's sign-in for a wallet stored on this device.
export function WelcomeBack({ onLogin }: WelcomeBackProps) {
  const t = useTranslations();
  const [password, setPassword] = useState("");
  const submit = () => {
    if (password) onLogin(password).catch(() => {});
  };
  return (
    <form className="flex w-full flex-col gap-2" data-testid="welcome-back" onSubmit={(e) => { e.preventDefault(); submit(); }}>
      <p className="font-medium">{t.wallet.welcomeBack}</p>
      <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password"
        placeholder={t.wallet.enterPasswordToLogin}
        className="w-full rounded-lg border border-border bg-background-secondary px-3 py-2" />
      <button type="submit" className={primaryButton} disabled={!password}>{t.wallet.login}</button>
    </form>
  );
}
