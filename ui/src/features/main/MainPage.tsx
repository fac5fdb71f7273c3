// The main page after sign-in: whether the gateway is online, starting or offline, the
// run-mode and autostart switches, the install strip, the unlock bar, the way to the app
// and the web chat, the referral banner and the debug log.
import { useCallback, useRef, useState } from "react";
import { ReferralBanner } from "../account/referral/ReferralBanner";
import { DebugLogButton } from "../../components/debugLog/DebugLogButton";
import { DebugLogViewer } from "../../components/debugLog/DebugLogViewer";
import { useLogEntries } from "../../components/debugLog/useLogEntries";
import { fillText, useTranslations } from "../../i18n";
import { EXHAUSTED_TEXT } from "../gateway/autoRestart";
import type { GatewayFailure, GatewayFailureReason } from "../gateway/gatewaySlice";
import { useAppStore } from "../../store/appStore";
import { usePanelUnreachable } from "../window/panelReach";
import { InstallStripView } from "./InstallStripView";
import { LinkCards } from "./LinkCards";
import { MainHeader } from "./MainHeader";
import { OfflinePanel } from "./OfflinePanel";
import { failureText } from "./offlineReason";
import { useAutostart, useStatusPoll, useUnlock } from "./pageEffects";
import { StatusPanel, type PageState } from "./StatusPanel";
import { UnlockBar } from "./UnlockBar";
import { useInstallStrip } from "./useInstallStrip";
import { useRunModeSwitch } from "./useRunModeSwitch";

export interface MainPageProps {
  onOpenSettings: () => void;
  // Not used by the page.
  onLogout?: () => void;
  onBuyPoints: () => void;
  onReferral?: () => void;
  needsUnlock: boolean;
  onManualUnlock?: (password: string) => Promise<boolean>;
}

const GLOW: Record<PageState, string | undefined> = {
  online: "radial-gradient(circle at 50% 35%, rgba(7, 193, 96, 0.06), transparent 60%)",
  starting: "radial-gradient(circle at 50% 35%, rgba(14, 165, 233, 0.06), transparent 60%)",
  offline: undefined,
  unknown: undefined,
  checking: undefined,
};

// The auto-restart's own give-up text says no more than the line that tells the restarts
// stopped, in the user's language: it is not repeated as the reason.
const onlyTheGiveUp = (failure: GatewayFailure) => failure.reason.kind === "error" && failure.reason.text === EXHAUSTED_TEXT;
const sameReason = (a: GatewayFailureReason, b: GatewayFailureReason) => JSON.stringify(a) === JSON.stringify(b);

export function MainPage({ onOpenSettings, onBuyPoints, onReferral, needsUnlock, onManualUnlock }: MainPageProps) {
  const t = useTranslations();
  const status = useAppStore((s) => s.gatewayStatus);
  const starting = useAppStore((s) => s.gatewayStarting);
  const restart = useAppStore((s) => s.gatewayRestart);
  const failure = useAppStore((s) => s.gatewayFailure);
  const crash = useAppStore((s) => s.gatewayCrash);
  // This tab's switch to the account signed in, or a restart for the account the panel told
  // of (whichever tab asked for it), until the gateway answers again.
  const accountSwitch = useAppStore((s) => s.gatewayAccountSwitch || s.gatewayAccountRestart !== null);
  // The viewer, open or not, and the entry it opens at.
  const [viewer, setViewer] = useState<{ open: boolean; entry?: number; opener?: HTMLElement }>({ open: false });
  const logErrors = useLogEntries().filter((e) => e.level === "error").length;

  const autostart = useAutostart();
  useStatusPoll();
  // The switch's own failed start empties the strip, which needs the switch's mode first.
  const stripStartEnded = useRef(() => {});
  const modeSwitch = useRunModeSwitch(useCallback(() => stripStartEnded.current(), []));

  // The gateway counts as running by `running` in the sandbox and by `native_running`
  // otherwise; a status without these fields reads as offline. Before the first status the
  // page does not know (a reloaded page's gateway may well run): it says it checks.
  const running = (modeSwitch.runMode === "sandbox" ? status?.running : status?.native_running) === true;
  // While the panel does not answer, nothing is known: no state, reason, attempt or Retry.
  const unknown = usePanelUnreachable();
  // A restart for the account signed in is no failure: the page shows it as a start.
  const state: PageState = unknown ? "unknown" : running ? "online" : starting || accountSwitch ? "starting" : status ? "offline" : "checking";
  const { rows, startEnded } = useInstallStrip(running, starting);
  stripStartEnded.current = startEnded;

  const wrongPassword = t.wallet.wrongPassword;
  const unlock = useUnlock(onManualUnlock, wrongPassword);
  const sandbox = modeSwitch.runMode === "sandbox";
  const offlinePanel = state === "offline" && rows.length === 0 && !needsUnlock;
  const failureShown = offlinePanel && !!failure && !starting && !(restart?.gaveUp && onlyTheGiveUp(failure));
  // Why the gateway ended, kept while the automatic restarts run (until it is online again
  // or they stop), unless the offline panel says the same already.
  const crashShown =
    state !== "online" && !unknown && !!crash && !restart?.gaveUp && !(failureShown && sameReason(failure!.reason, crash));

  return (
    <div className="relative flex min-h-screen flex-col" data-testid="main-page" style={{ backgroundImage: GLOW[state] }}>
      <MainHeader modeSwitch={modeSwitch} autostart={autostart} onBuyPoints={onBuyPoints} onOpenSettings={onOpenSettings} />
      <main className="flex flex-1 flex-col items-center justify-center gap-5 px-6 pb-16">
        <StatusPanel
          state={state}
          sandbox={sandbox}
          uptime={typeof status?.uptime === "string" ? status.uptime : null}
          version={typeof status?.version === "string" ? status.version : null}
          accelWarning={sandbox && status?.mode === "sandbox" && modeSwitch.accelUnavailable}
          qemuProgress={modeSwitch.qemuProgress}
        />
        {state !== "online" && !unknown && accountSwitch && (
          <p className="text-sm text-text-secondary" role="status" data-testid="account-restart">
            {t.botStatus.accountRestart}
          </p>
        )}
        {state !== "online" && !unknown && restart && !restart.gaveUp && (
          <p className="text-sm text-text-secondary" role="status" data-testid="restart-attempt">
            {fillText(t.botStatus.restartAttempt, { n: restart.attempt, limit: restart.limit })}
          </p>
        )}
        {crashShown && (
          <p className="text-sm text-red-500" role="alert" data-testid="gateway-crash">
            {failureText(crash!, t)}
          </p>
        )}
        {rows.length > 0 && <InstallStripView rows={rows} />}
        {(needsUnlock || unlock.unlockedNotice) && <UnlockBar unlock={unlock} />}
        {offlinePanel && (
          <OfflinePanel
            failure={failure && !starting ? failure : null}
            failureShown={failureShown}
            restart={restart}
            portTaken={status?.port_taken}
            starting={starting}
            onShowInLog={(entry, opener) => setViewer({ open: true, entry, opener })}
          />
        )}
        <LinkCards online={state === "online"} />
        {onReferral && (
          <div className="w-full max-w-2xl">
            <ReferralBanner onReferral={onReferral} />
          </div>
        )}
      </main>
      {/* Faded only while it has nothing to report. */}
      <footer className={logErrors > 0 ? undefined : "opacity-40 hover:opacity-100"} data-testid="debug-log-footer">
        <DebugLogButton onClick={(opener) => setViewer({ open: true, opener })} />
      </footer>
      <DebugLogViewer isOpen={viewer.open} focusEntryId={viewer.entry} opener={viewer.opener} onClose={() => setViewer({ open: false })} />
    </div>
  );
}
