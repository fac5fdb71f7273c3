import { Users, X } from "lucide-react";
import { useTranslations } from "../../../i18n";
import { useAppStore } from "../../../store/appStore";

// Over every page while this tab follows an account change made in another tab
// (otherTabs.ts), until closed or until this tab signs in or out itself.
export function AccountChangedNotice() {
  const t = useTranslations();
  const shown = useAppStore((state) => state.accountChangedInAnotherTab);
  const close = useAppStore((state) => state.setAccountChangedInAnotherTab);
  if (!shown) return null;
  return (
    <div role="status" data-testid="account-changed-elsewhere" className="flex items-center gap-2 border-b border-border bg-yellow-500/10 px-4 py-2 text-sm">
      <Users size={16} aria-hidden="true" className="shrink-0" />
      <span className="flex-1">{t.wallet.changedInAnotherTab}</span>
      <button type="button" aria-label={t.common.close} onClick={() => close(false)} className="rounded p-1 hover:bg-black/5">
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
