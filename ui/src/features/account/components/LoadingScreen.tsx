import { useTranslations } from "../../../i18n";
import { useAppStore } from "../../../store/appStore";

// Shown while the stored wallet is read and during a sign-in, with the sign-in's step.
export function LoadingScreen() {
  const t = useTranslations();
  const step = useAppStore((state) => state.loginProgress);
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-3" data-testid="loading-screen">
      <img src="/logo.png" alt="" className="h-16 w-16 animate-pulse" />
      <p className="text-text-secondary">{t.common.loading}</p>
      {step && (
        <p className="text-sm text-text-secondary" data-testid="login-progress">
          {t.loginProgress[step]}
        </p>
      )}
    </div>
  );
}
