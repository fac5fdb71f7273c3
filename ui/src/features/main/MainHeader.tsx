// The main page's header: the points line on the left; the wallet's id, the run-mode
// switch, the autostart switch and the settings button on the right.
import { Settings } from "lucide-react";
import { usePoints } from "../account/points/points";
import { PointsHeaderLine } from "../account/points/PointsHeaderLine";
import { useWallet } from "../account/useWallet";
import { formatAddress } from "../account/wallet";
import { useTranslations } from "../../i18n";
import { RunModeSwitch } from "./RunModeSwitch";
import type { RunModeSwitch as SwitchState } from "./useRunModeSwitch";

interface Props {
  modeSwitch: SwitchState;
  autostart: { autostart: boolean | null; busy: boolean; change: (enabled: boolean) => void };
  onBuyPoints: () => void;
  onOpenSettings: () => void;
}

function PointsLine({ onBuyPoints }: { onBuyPoints: () => void }) {
  const { points, status, error } = usePoints();
  return <PointsHeaderLine variant="main" points={points?.points} status={status} error={error} onBuyPoints={onBuyPoints} />;
}

function AutostartSwitch({ on, busy, change }: { on: boolean; busy: boolean; change: (enabled: boolean) => void }) {
  const t = useTranslations();
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={t.botStatus.autostart}
      title={t.botStatus.autostart}
      disabled={busy}
      onClick={() => change(!on)}
      className={`relative h-5 w-9 rounded-full transition-colors disabled:opacity-50 ${on ? "bg-accent-green" : "bg-border"}`}
    >
      <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all ${on ? "start-4" : "start-0.5"}`} />
    </button>
  );
}

export function MainHeader({ modeSwitch, autostart, onBuyPoints, onOpenSettings }: Props) {
  const t = useTranslations();
  const { wallet } = useWallet();
  return (
    <header className="relative z-10 flex items-start justify-between gap-4 px-6 py-4">
      <PointsLine onBuyPoints={onBuyPoints} />
      <div className="flex items-start gap-3">
        {wallet && (
          <span className="pt-1 font-mono text-xs text-text-secondary" data-testid="wallet-id">
            {wallet.tarnquillId || formatAddress(wallet.address)}
          </span>
        )}
        <RunModeSwitch state={modeSwitch} />
        {autostart.autostart !== null && (
          <div className="pt-1">
            <AutostartSwitch on={autostart.autostart} busy={autostart.busy} change={autostart.change} />
          </div>
        )}
        <button
          type="button"
          title={t.common.settings}
          aria-label={t.common.settings}
          onClick={onOpenSettings}
          className="flex h-7 w-7 items-center justify-center rounded-full text-text-secondary hover:text-text-primary"
        >
          <Settings size={16} />
        </button>
      </div>
    </header>
  );
}
