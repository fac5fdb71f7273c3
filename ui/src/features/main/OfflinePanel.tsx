// The box under an offline gateway: why the last start failed (with the way to its log
// entry) or who holds the port, else whether the bot starts by itself, and Retry.
import { Loader2 } from "lucide-react";
import { useEffect } from "react";
import { fillText, useTranslations } from "../../i18n";
import type { PortHolder } from "../gateway/gatewayCommands";
import type { RestartProgress } from "../gateway/gatewayEvents";
import type { GatewayFailure } from "../gateway/gatewaySlice";
import { useAppStore } from "../../store/appStore";
import { failureText, portTakenText } from "./offlineReason";

export interface OfflinePanelProps {
  // The last start's failure, unless a start runs now.
  failure: GatewayFailure | null;
  // Whether its reason is shown (not when it only repeats that the restarts stopped).
  failureShown: boolean;
  restart: RestartProgress | null;
  portTaken?: PortHolder | null;
  starting: boolean;
  onShowInLog: (entry: number | undefined, opener: HTMLElement) => void;
}

export function OfflinePanel({ failure, failureShown, restart, portTaken, starting, onShowInLog }: OfflinePanelProps) {
  const t = useTranslations();
  // The bot starts by itself only while it should run (the auto-restart acts on "running"
  // alone) and the restarts have not stopped; the desired state is read again when the box
  // shows, as a start or stop elsewhere may have changed it.
  const desired = useAppStore((s) => s.gatewayDesiredState);
  const startsByItself = desired === "running" && !restart?.gaveUp;
  useEffect(() => void useAppStore.getState().refreshDesiredState(), []);
  return (
    <div className="flex max-w-md flex-col items-center gap-3 rounded-lg border border-border p-4 text-center" data-testid="offline-panel">
      {failure ? (
        <>
          {failureShown && (
            <p className="text-sm text-red-500" role="alert" data-testid="gateway-failure">
              {failureText(failure.reason, t)}
            </p>
          )}
          {/* After the last automatic attempt none comes until the pause has passed. */}
          {restart?.gaveUp && (
            <p className="text-sm text-text-secondary" role="status" data-testid="restarts-stopped">
              {fillText(t.botStatus.restartsStopped, { attempts: restart.attempt })}
            </p>
          )}
          <button
            type="button"
            className="text-xs text-accent-blue underline"
            data-testid="gateway-failure-log"
            onClick={(event) => onShowInLog(failure.logEntryId, event.currentTarget)}
          >
            {t.botStatus.showInLog}
          </button>
        </>
      ) : portTaken ? (
        // Nothing will start while it holds the port: no "it starts by itself" here.
        <p className="text-sm text-red-500" role="alert" data-testid="port-taken">
          {portTakenText(portTaken, t)}
        </p>
      ) : startsByItself ? (
        <p className="text-sm text-text-secondary">{t.botStatus.offlineGuide}</p>
      ) : (
        <p className="text-sm text-text-secondary" data-testid="no-auto-start">
          {fillText(t.botStatus.offlineNoAutoStart, { retry: t.botStatus.retry })}
        </p>
      )}
      <button
        type="button"
        disabled={starting}
        // The store records and shows a failed start; nothing more to do with it here.
        onClick={() => void useAppStore.getState().startGateway("MainPage retry").catch(() => {})}
        className="flex items-center gap-1 rounded bg-accent-blue px-4 py-1.5 text-sm text-white disabled:opacity-50"
      >
        {starting && <Loader2 size={14} className="animate-spin" />}
        {t.botStatus.retry}
      </button>
    </div>
  );
}
