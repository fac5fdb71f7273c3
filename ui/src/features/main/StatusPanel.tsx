// The gateway's state at the top of the main area: the light, the heading with the Safe
// badge, uptime and engine version, the acceleration warning and the sandbox-runtime box.
import { AlertTriangle, Loader2, Shield } from "lucide-react";
import { useTranslations } from "../../i18n";
import type { QemuProgress } from "./useRunModeSwitch";

// "unknown": the page cannot reach its panel, so nothing is known of the gateway.
// "checking" until the first status answer: whether the gateway runs is not known yet.
export type PageState = "online" | "starting" | "offline" | "unknown" | "checking";

const LIGHT: Record<PageState, { core: string; ring: string; text: string }> = {
  online: { core: "bg-accent-green", ring: "bg-accent-green/20 shadow-[0_0_40px_rgba(7,193,96,0.35)]", text: "text-accent-green" },
  starting: { core: "bg-accent-blue animate-pulse", ring: "bg-accent-blue/20 shadow-[0_0_40px_rgba(14,165,233,0.35)]", text: "text-accent-blue" },
  offline: { core: "bg-gray-400", ring: "bg-gray-400/10", text: "text-gray-500" },
  unknown: { core: "bg-gray-300", ring: "border-2 border-dashed border-gray-400/60", text: "text-gray-500" },
  checking: { core: "bg-gray-400 animate-pulse", ring: "bg-gray-400/10", text: "text-gray-500" },
};

interface Props {
  state: PageState;
  sandbox: boolean;
  uptime: string | null;
  version: string | null;
  accelWarning: boolean;
  qemuProgress: QemuProgress | null;
}

export function StatusPanel({ state, sandbox, uptime, version, accelWarning, qemuProgress }: Props) {
  const t = useTranslations();
  const label = {
    online: t.botStatus.online,
    starting: t.botStatus.starting,
    offline: t.botStatus.offline,
    unknown: t.botStatus.unknown,
    checking: t.botStatus.checking,
  }[state];
  const look = LIGHT[state];
  const percent = qemuProgress ? Math.round(Math.min(100, Math.max(0, qemuProgress.progress))) : 0;
  return (
    <section className="flex flex-col items-center gap-3" data-testid="gateway-state" data-state={state}>
      <div className={`flex h-24 w-24 items-center justify-center rounded-full ${look.ring}`}>
        <div className={`h-10 w-10 rounded-full ${look.core}`} />
      </div>
      <h1 className="flex items-center gap-2 text-2xl font-semibold">
        <span>
          Drumvale <span className={look.text}>{label}</span>
        </span>
        {sandbox && (
          <span className="flex items-center gap-1 rounded-full bg-accent-blue/15 px-2 py-0.5 text-xs text-accent-blue" data-testid="safe-badge">
            <Shield size={12} />
            {t.botStatus.safeModeBadge}
          </span>
        )}
      </h1>
      {state === "online" && uptime && (
        <p className="text-sm text-text-secondary" data-testid="uptime">
          {t.botStatus.uptime}: {uptime}
          {version && <span className="ms-3">Engine {version}</span>}
        </p>
      )}
      {accelWarning && (
        <p className="flex items-center gap-1 text-sm text-amber-600" data-testid="accel-warning">
          <AlertTriangle size={14} />
          {t.botStatus.accelWarning}
        </p>
      )}
      {qemuProgress && (
        <div className="w-80 rounded-lg border border-accent-blue/30 bg-accent-blue/10 p-3" data-testid="qemu-progress" role="status">
          <div className="flex items-center gap-2 text-sm text-accent-blue">
            <Loader2 size={14} className="animate-spin" />
            <span className="flex-1">{t.botStatus.safeModeInstalling}</span>
            <span>{percent}%</span>
          </div>
          <div className="mt-2 h-1.5 rounded-full bg-accent-blue/20">
            <div className="h-1.5 rounded-full bg-accent-blue" style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
    </section>
  );
}
