import { useTranslations } from "../../i18n";

// Shown while the stored wallet is read.
export function LoadingScreen() {
  const t = useTranslations();
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-3" data-testid="loading-screen">
      <img src="/logo.png" alt="" className="h-16 w-16 animate-pulse" />
      <p className="text-text-secondary">{t.common.loading}</p>
    </div>
  );
}
