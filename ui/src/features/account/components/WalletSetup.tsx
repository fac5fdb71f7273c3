import { AnimatePresence, m } from "framer-motion";
import { CreateWalletScreen } from "./CreateWalletScreen";
import { ImportWalletScreen } from "./ImportWalletScreen";
import { ErrorBox } from "./KeyBox";
import { WelcomeBack } from "./WelcomeBack";
import { WRONG_PASSWORD } from "../signIn";
import type { NewWallet } from "../wallet";
import { fillIsolated, useTranslations } from "../../../i18n";
import { useKeyringCheck } from "../useSessionKey";
import { useAppStore } from "../../../store/appStore";
import { serviceFailureText } from "../service/failureText";

export type WalletStep = "choose" | "create" | "import";

export interface WalletSetupProps {
  step: WalletStep;
  onStep: (step: WalletStep) => void;
  onComplete: (privateKey: string, password: string) => void;
  createWallet: () => Promise<NewWallet>;
  // With a wallet stored on this device, the chooser also signs it in by its password.
  hasStoredWallet?: boolean;
  onPasswordLogin?: (password: string) => Promise<void>;
}

// The page before sign-in: choose between a new account and importing one (or sign the
// stored one in again); the last sign-in failure shows in a red box. A credential store
// that cannot be reached is said at once, with what it means and a Retry: the account can
// still be set up, but the key is not remembered across restarts.
export function WalletSetup({ step, onStep, onComplete, createWallet, hasStoredWallet, onPasswordLogin }: WalletSetupProps) {
  const t = useTranslations();
  const signInError = useAppStore((state) => state.signInError);
  const expired = useAppStore((state) => state.signInExpired);
  const setSignInError = useAppStore((state) => state.setSignInError);
  const go = (next: WalletStep) => {
    setSignInError(null);
    onStep(next);
  };
  const back = () => go("choose");
  const keyring = useKeyringCheck();
  return (
    <div className="flex min-h-screen items-center justify-center p-6" data-testid="wallet-setup">
      <AnimatePresence mode="wait">
        <m.div
          key={step}
          initial={{ opacity: 0, x: 24 }}
          animate={{ opacity: 1, x: 0 }}
          exit={{ opacity: 0, x: -24 }}
          transition={{ duration: 0.2 }}
          className="flex w-full max-w-md flex-col gap-4"
        >
          {expired && !signInError && (
            <p role="status" data-testid="sign-in-expired" className="rounded-lg border border-yellow-500/40 bg-yellow-500/10 p-3 text-sm text-yellow-700">
              {t.wallet.signInExpired}
            </p>
          )}
          {keyring.problem && (
            <div role="status" data-testid="keyring-unavailable" className="flex flex-col items-start gap-2 rounded-lg border border-yellow-500/40 bg-yellow-500/10 p-3 text-sm text-yellow-700">
              <p>{fillIsolated(t.wallet.keyringUnavailableSetup, { reason: keyring.problem })}</p>
              <button type="button" onClick={keyring.retry} disabled={keyring.checking} className="rounded border border-yellow-600/50 px-3 py-1 text-xs disabled:opacity-50">
                {t.common.retry}
              </button>
            </div>
          )}
          <ErrorBox text={signInError === WRONG_PASSWORD ? t.wallet.wrongPassword : signInError && serviceFailureText(t, signInError)} />
          {step === "choose" && (
            <div className="flex flex-col items-center gap-4 text-center" data-testid="wallet-choose">
              <img src="/logo.png" alt="Kestrun" className="h-20 w-20" />
              <h1 className="text-2xl font-semibold">{t.wallet.welcome}</h1>
              <p className="text-text-secondary">{t.wallet.welcomeDesc}</p>
              {hasStoredWallet && onPasswordLogin && <WelcomeBack onLogin={onPasswordLogin} />}
              <button
                type="button"
                onClick={() => go("create")}
                className="w-full rounded-lg bg-accent-green px-4 py-2.5 font-medium text-white hover:opacity-90"
              >
                {t.wallet.createNew}
              </button>
              <button
                type="button"
                onClick={() => go("import")}
                className="w-full rounded-lg border border-border bg-background-secondary px-4 py-2.5 font-medium hover:opacity-90"
              >
                {t.wallet.importExisting}
              </button>
              <p className="text-xs text-text-secondary">{t.wallet.accountNote}</p>
            </div>
          )}
          {step === "create" && <CreateWalletScreen onComplete={onComplete} onBack={back} createWallet={createWallet} />}
          {step === "import" && <ImportWalletScreen onComplete={onComplete} onBack={back} />}
        </m.div>
      </AnimatePresence>
    </div>
  );
}
