import { ChevronRight, Gift } from "lucide-react";
import { useTranslations } from "../../../i18n";

// The main page's way to the referral tab.
export function ReferralBanner({ onReferral }: { onReferral: () => void }) {
  const t = useTranslations();
  return (
    <button
      type="button"
      onClick={onReferral}
      className="group flex w-full items-center gap-3 rounded-lg border border-emerald-500/30 bg-emerald-500/10 p-3 text-start"
      data-testid="referral-banner"
    >
      <span className="flex h-8 w-8 items-center justify-center rounded-full bg-emerald-500/20 text-emerald-500">
        <Gift size={16} />
      </span>
      <span className="flex-1">
        <span className="block font-medium">{t.referral.title}</span>
        <span className="block text-xs text-foreground-secondary">{t.referral.subtitle}</span>
      </span>
      <ChevronRight size={16} className="group-hover:text-emerald-500" />
    </button>
  );
}
