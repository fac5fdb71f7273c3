import { AnimatePresence, m } from "framer-motion";
import { CreateWalletScreen } from "../../features/account/components/CreateWalletScreen";
import { ImportWalletScreen } from "../../features/account/components/ImportWalletScreen";
import { useTranslations } from "../../i18n";
import type { NewWallet } from "../../features/account/useWallet";

export type WalletStep = "choose" | "create" | "import";

export interface WalletSetupProps {
  step: WalletStep;
  onStep: (step: WalletStep) => void;
  onComplete: (privateKey: string, password: string) => void;
  createWallet: () => Promise<NewWallet>;
}

// The page before sign-in: choose between a new account and importing one.
export function WalletSetup({ step, onStep, onComplete, createWallet }: WalletSetupProps) {
  const t = useTranslations();
  const back = () => onStep("choose");
  return (
    <div className="flex min-h-screen items-center justify-center p-6" data-testid="wallet-setup">
      <AnimatePresence mode="wait">
        <m.div
          key={step}
          initial={{ opacity: 0, x: 24 }}
          animate={{ opacity: 1, x: 0 }}
          exit={{ opacity: 0, x: -24 }}
          transition={{ duration: 0.2 }}
          className="w-full max-w-md"
        >
          {step === "choose" && (
            <div className="flex flex-col items-center gap-4 text-center" data-testid="wallet-choose">
              <img src="/logo.png" alt="Kestrun" className="h-20 w-20" />
              <h1 className="text-2xl font-semibold">{t.wallet.welcome}</h1>
              <p className="text-text-secondary">{t.wallet.welcomeDesc}</p>
              <button
                type="button"
                onClick={() => onStep("create")}
                className="w-full rounded-lg bg-accent-green px-4 py-2.5 font-medium text-white hover:opacity-90"
              >
                {t.wallet.createNew}
              </button>
              <button
                type="button"
                onClick={() => onStep("import")}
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
