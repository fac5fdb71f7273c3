import { useTranslations } from "../../../i18n";
import { EmptyFrame } from "../../../components/frame/EmptyFrame";
import { BackButton } from "./CreateWalletScreen";

export interface ImportWalletScreenProps {
  onComplete: (privateKey: string, password: string) => void;
  onBack: () => void;
}

// The account import screen: its title and the way back.
export function ImportWalletScreen({ onBack }: ImportWalletScreenProps) {
  const t = useTranslations();
  return (
    <EmptyFrame title={t.importWallet.title}>
      <BackButton onBack={onBack} />
    </EmptyFrame>
  );
}
