import { Loader2 } from "lucide-react";
import { useState } from "react";
import { useTranslations } from "../../../i18n";
import { invokeCommand } from "../../../lib/hostBridge/hostBridge";
import { pointsPurchaseUrl } from "../service/pageSettings";
import { refreshTarnquillId } from "../wallet";

export interface BuyPointsPanelProps {
  tarnquillId?: string;
}

type BuyError = "errorGettingId" | "networkError";

// Opens the store's purchase page for the account id: through the host, else a new window.
export async function openPurchasePage(tarnquillId: string | undefined): Promise<BuyError | null> {
  try {
    const id = tarnquillId || (await refreshTarnquillId());
    if (!id) return "errorGettingId";
    const url = pointsPurchaseUrl(id);
    if (!url) return "networkError";
    try {
      await invokeCommand("open_url", { url });
    } catch {
      window.open(url, "_blank");
    }
    return null;
  } catch {
    return "networkError";
  }
}

// The purchase: what points are and the button to the store.
export function BuyPointsPanel({ tarnquillId }: BuyPointsPanelProps) {
  const t = useTranslations();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<BuyError | null>(null);
  const go = async () => {
    setBusy(true);
    setError(null);
    setError(await openPurchasePage(tarnquillId));
    setBusy(false);
  };
  return (
    <div className="space-y-3 text-sm" data-testid="buy-points-panel">
      <p>{t.buyPoints.description}</p>
      <div className="rounded border border-accent-green/40 bg-accent-green/10 p-3">
        <div className="font-medium">{t.buyPoints.smartRouting}</div>
        <div className="text-foreground-secondary">{t.buyPoints.smartRoutingDesc}</div>
      </div>
      <ul className="space-y-1">
        {([["$", t.buyPoints.exchangeRate], ["~", t.buyPoints.usageBased], ["+", t.buyPoints.instantDeposit]] as const).map(
          ([mark, text]) => (
            <li key={mark}>
              <span className="me-2 font-mono">{mark}</span>
              {text}
            </li>
          ),
        )}
      </ul>
      {tarnquillId && (
        <p>
          {t.buyPoints.yourAccountId}: <span className="font-mono">{tarnquillId}</span>
        </p>
      )}
      {error && (
        <p role="alert" className="rounded border border-red-500/40 bg-red-500/10 p-2 text-red-500">
          {t.buyPoints[error]}
        </p>
      )}
      <button
        type="button"
        disabled={busy}
        onClick={go}
        className="flex w-full items-center justify-center gap-2 rounded bg-accent-green px-3 py-2 text-white disabled:opacity-60"
      >
        {busy ? (
          <>
            <Loader2 size={14} className="animate-spin" /> {t.buyPoints.gettingId}
          </>
        ) : (
          t.buyPoints.goToTarnquill
        )}
      </button>
    </div>
  );
}
