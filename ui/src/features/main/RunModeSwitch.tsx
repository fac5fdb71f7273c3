// The header's two round mode buttons with their hover card; the last switch's error
// below them.
import { Shield, Zap } from "lucide-react";
import type { RunMode } from "../gateway/gatewayCommands";
import { useTranslations } from "../../i18n";
import { qemuInstallErrorText } from "../sandbox/qemuInstallError";
import type { RunModeSwitch as SwitchState } from "./useRunModeSwitch";

export function RunModeSwitch({ state }: { state: SwitchState }) {
  const t = useTranslations();
  const modes: Array<{ mode: RunMode; title: string; desc: string; icon: typeof Zap; tint: string }> = [
    { mode: "native", title: t.botStatus.modeNormal, desc: t.botStatus.modeNormalDesc, icon: Zap, tint: "bg-accent-green text-white" },
    { mode: "sandbox", title: t.botStatus.modeSafe, desc: t.botStatus.modeSafeDesc, icon: Shield, tint: "bg-accent-blue text-white" },
  ];
  return (
    <div className="group relative flex flex-col items-end" data-testid="run-mode-switch">
      <div className="flex gap-1 rounded-full border border-border p-0.5">
        {modes.map(({ mode, title, icon: Icon, tint }) => {
          const current = state.runMode === mode;
          return (
            <button
              key={mode}
              type="button"
              title={title}
              aria-label={title}
              aria-pressed={current}
              disabled={state.switching}
              onClick={() => state.switchTo(mode)}
              className={`flex h-7 w-7 items-center justify-center rounded-full disabled:opacity-50 ${current ? tint : "text-text-secondary hover:text-text-primary"}`}
            >
              <Icon size={14} />
            </button>
          );
        })}
      </div>
      <div
        role="tooltip"
        className="pointer-events-none absolute top-full end-0 z-30 mt-2 hidden w-64 rounded-lg border border-border bg-background p-3 text-start shadow-lg group-hover:block group-focus-within:block"
      >
        {modes.map(({ mode, title, desc }) => (
          <div key={mode} className="py-1">
            <div className="text-sm font-medium">
              {title}
              {state.runMode === mode && <span className="ms-1 text-accent-green">✓</span>}
            </div>
            <div className="text-xs text-text-secondary">{desc}</div>
          </div>
        ))}
      </div>
      {state.error && (
        <p role="alert" data-testid="mode-switch-error" className="mt-1 max-w-xs text-end text-xs text-red-500">
          {t.common.error}: {qemuInstallErrorText(t, state.error, state.missingDigest)}
        </p>
      )}
    </div>
  );
}
