// A page whose panel stops answering. In the browser mode the transport sets
// `__KESTRUN_PANEL_UNREACHABLE__` while the panel that served the page does not answer (a
// refused connection, a failed event stream) and sends the window event
// "kestrun:panel-reach" at each change (src/host/scripts/transport_http.js). Meanwhile
// nothing the panel said can be trusted: the store forgets the gateway's status, and the
// number of its last event, which a new run of the panel counts from one again. So the
// main page reads "status unknown", and the auto-restart, which acts only on a known
// status, starts nothing. When the panel answers again, the status and the desired state
// are read before the page says it is back. A panel that refuses the key is gone for good
// (panelGone.tsx).
import { Unplug } from "lucide-react";
import { useEffect } from "react";
import { create } from "zustand";
import { useTranslations } from "../../i18n";
import { useAppStore } from "../../store/appStore";

declare global {
  interface Window {
    __KESTRUN_PANEL_UNREACHABLE__?: boolean;
  }
}

const PANEL_REACH_EVENT = "kestrun:panel-reach";

const usePanelReachStore = create<{ unreachable: boolean }>(() => ({ unreachable: false }));

// True while the page cannot reach its panel, until the status is read afresh after.
export function usePanelUnreachable(): boolean {
  return usePanelReachStore((s) => s.unreachable);
}

// The root's: follows the transport's word for the life of the page.
export function usePanelReach(): void {
  useEffect(() => {
    // A later change makes the read of an earlier return count for nothing.
    let change = 0;
    const follow = () => {
      const mine = ++change;
      if (window.__KESTRUN_PANEL_UNREACHABLE__ === true) {
        useAppStore.setState({ gatewayStatus: null, gatewaySeq: 0 });
        usePanelReachStore.setState({ unreachable: true });
        return;
      }
      if (!usePanelReachStore.getState().unreachable) return;
      const store = useAppStore.getState();
      void Promise.allSettled([store.refreshGatewayStatus(), store.refreshDesiredState()]).then(() => {
        if (mine === change) usePanelReachStore.setState({ unreachable: false });
      });
    };
    follow();
    window.addEventListener(PANEL_REACH_EVENT, follow);
    return () => window.removeEventListener(PANEL_REACH_EVENT, follow);
  }, []);
}

// Over every page while the panel does not answer: what happened and how to reach it.
export function PanelUnreachableBanner() {
  const t = useTranslations();
  return (
    <div role="alert" className="flex items-start gap-3 border-b border-amber-500/40 bg-amber-500/10 px-6 py-3" data-testid="panel-unreachable">
      <Unplug size={20} className="mt-0.5 shrink-0 text-amber-600" aria-hidden="true" />
      <div className="flex flex-col gap-1">
        <p className="text-sm font-semibold">{t.common.panelUnreachableTitle}</p>
        <p className="text-sm text-text-secondary">{t.common.panelUnreachableBody}</p>
      </div>
    </div>
  );
}
