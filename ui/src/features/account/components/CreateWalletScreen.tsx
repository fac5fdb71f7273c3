import { ArrowLeft } from "lucide-react";
import type { NewWallet } from "../useWallet";
import { useTranslations } from "../../../i18n";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";

export interface CreateWalletScreenProps {
  onComplete: (privateKey: string, password: string) => void;
  onBack: () => void;
  createWallet: () => Promise<NewWallet>;
}

// The account creation screen: its title and the way back.
export function CreateWalletScreen({ onBack }: CreateWalletScreenProps) {
  const t = useTranslations();
  return (
    <EmptyFrame title={t.createWallet.title}>
      <BackButton onBack={onBack} />
    </EmptyFrame>
  );
}

export function BackButton({ onBack }: { onBack: () => void }) {
  const t = useTranslations();
  return (
    <button type="button" onClick={onBack} className="flex items-center gap-1 self-start text-sm text-text-secondary hover:text-text-primary">
      <ArrowLeft size={14} /> {t.payPoints.back}
    </button>
  );
}
