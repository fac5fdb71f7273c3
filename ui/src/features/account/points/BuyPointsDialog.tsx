import { X } from "lucide-react";
import { useTranslations } from "../../../i18n";
import { BuyPointsPanel, type BuyPointsPanelProps } from "./BuyPointsPanel";
import { Modal } from "../../../components/modal/Modal";

// The points purchase over the page, with its close button.
export function BuyPointsDialog({ onClose, ...panel }: BuyPointsPanelProps & { onClose: () => void }) {
  const t = useTranslations();
  return (
    <Modal label={t.points.buyPoints} onClose={onClose} closeOnBackdrop testId="buy-points-dialog" className="w-full max-w-lg rounded-lg border border-border bg-background p-4">
        <div className="mb-2 flex items-center">
          <h2 className="text-lg font-semibold">{t.points.buyPoints}</h2>
          <button type="button" aria-label={t.common.close} className="ml-auto p-1" onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <BuyPointsPanel {...panel} />
    </Modal>
  );
}
