// A page whose panel stops answering. In the browser mode the transport sets
// `__KESTRUN_PANEL_UNREACHABLE__` while the panel that served the page does not answer (a
// refused connection, a failed event stream) and sends the window event
// "kestrun:panel-reach" at each change (src/host/scripts/transport_http.js). Meanwhile
// nothing the panel said can be trusted: the store forgets the gateway's status, and the
// number of its last event, which a new run of the panel counts from one again. So the
// main page reads "status unknown", and the auto-restart, which acts only on a known
// status, starts nothing. When the panel answers again, the status and the desired state
// are read before the page says it is back. A panel that refuses the key is gone
// (panelGone.tsx) until the running panel's address is typed into the tab: the transport
// then says "kestrun:panel-key", the page forgets what it knew and counts a new run under
// that key (`usePanelRun`): the root starts the pages again on it, as a page just opened on
// that address would start.
// A page whose event stream the panel cut (it fell too far behind its events) is told
// "kestrun:events-missed" once the stream is open again: it reads the status and the desired
// state again, forgetting nothing and saying nothing (the panel answered all along).
// A panel that ends by a stop signal says "panel-stopping" first: from then on the page
// knows nothing of the gateway (no "offline", no Retry: the panel is stopping it) and says
// that the panel is stopping, until the panel no longer answers (then "not running").
import { Unplug } from "lucide-react";
import { useEffect } from "react";
import { create } from "zustand";
import { useTranslations } from "../../i18n";
import { listenEvent } from "../../lib/hostBridge/hostBridge";
import { useAppStore } from "../../store/appStore";
import { panelAddressText } from "./panelAddressText";

declare global {
  interface Window {
    __KESTRUN_PANEL_UNREACHABLE__?: boolean;
  }
}

const PANEL_REACH_EVENT = "kestrun:panel-reach";
const PANEL_KEY_EVENT = "kestrun:panel-key";
const EVENTS_MISSED_EVENT = "kestrun:events-missed";
export const PANEL_STOPPING_EVENT = "panel-stopping";

const usePanelReachStore = create<{ unreachable: boolean; stopping: boolean; run: number }>(() => ({
  unreachable: false,
  stopping: false,
  run: 0,
}));

// True while the page cannot reach its panel (or it is stopping), until the status is read
// afresh after.
export function usePanelUnreachable(): boolean {
  return usePanelReachStore((s) => s.unreachable);
}

// How many keys this tab has taken after the one it was opened with: the page's run under
// the panel that answers now.
export function usePanelRun(): number {
  return usePanelReachStore((s) => s.run);
}

// What a panel said of its gateway counts for nothing: it ended, or another one answers now
// (whose events are numbered from one again).
function forgetPanel(): void {
  useAppStore.setState({ gatewayStatus: null, gatewaySeq: 0, gatewayAccountRestart: null });
}

// The root's: follows the transport's word and the panel's stop for the life of the page.
export function usePanelReach(): void {
  useEffect(() => {
    // A later change makes the read of an earlier return count for nothing.
    let change = 0;
    const readAgain = () => {
      const mine = ++change;
      const store = useAppStore.getState();
      void Promise.allSettled([store.refreshGatewayStatus(), store.refreshDesiredState()]).then(() => {
        if (mine === change) usePanelReachStore.setState({ unreachable: false, stopping: false });
      });
    };
    const follow = () => {
      if (window.__KESTRUN_PANEL_UNREACHABLE__ === true) {
        ++change;
        forgetPanel();
        usePanelReachStore.setState({ unreachable: true, stopping: false });
        return;
      }
      if (usePanelReachStore.getState().unreachable) readAgain();
    };
    const newKey = () => {
      forgetPanel();
      usePanelReachStore.setState((s) => ({ run: s.run + 1 }));
      readAgain();
    };
    // Unreachable or stopping, the page reads again when that ends.
    const missed = () => {
      const { unreachable, stopping } = usePanelReachStore.getState();
      if (!unreachable && !stopping) readAgain();
    };
    const stopping = () => {
      ++change;
      forgetPanel();
      usePanelReachStore.setState({ unreachable: true, stopping: true });
    };
    let live = true;
    let unlisten: (() => void) | null = null;
    void listenEvent(PANEL_STOPPING_EVENT, stopping).then((off) => {
      if (live) unlisten = off;
      else off();
    }, () => {});
    follow();
    window.addEventListener(PANEL_REACH_EVENT, follow);
    window.addEventListener(PANEL_KEY_EVENT, newKey);
    window.addEventListener(EVENTS_MISSED_EVENT, missed);
    return () => {
      live = false;
      unlisten?.();
      window.removeEventListener(PANEL_REACH_EVENT, follow);
      window.removeEventListener(PANEL_KEY_EVENT, newKey);
      window.removeEventListener(EVENTS_MISSED_EVENT, missed);
    };
  }, []);
}

// Over every page while the panel does not answer or is stopping: what happened and how to
// reach it.
export function PanelUnreachableBanner() {
  const t = useTranslations();
  const stopping = usePanelReachStore((s) => s.stopping);
  return (
    <div
      role="alert"
      className="flex items-start gap-3 border-b border-amber-500/40 bg-amber-500/10 px-6 py-3"
      data-testid="panel-unreachable"
      data-stopping={stopping}
    >
      <Unplug size={20} className="mt-0.5 shrink-0 text-amber-600" aria-hidden="true" />
      <div className="flex flex-col gap-1">
        <p className="text-sm font-semibold">{stopping ? t.common.panelStoppingTitle : t.common.panelUnreachableTitle}</p>
        <p className="text-sm text-text-secondary">{panelAddressText(stopping ? t.common.panelStoppingBody : t.common.panelUnreachableBody)}</p>
      </div>
    </div>
  );
}
