// A page whose panel is gone. In the browser mode the page carries the key of the panel
// that printed its address; when that panel has ended, or a new one runs with another key,
// every call is refused. The transport then sets `__KESTRUN_PANEL_GONE__` and sends the
// window event "kestrun:panel-gone" (src/host/scripts/transport_http.js); the root shows
// this notice in place of the pages: what happened and how to reach the running panel,
// with no button that would only be refused again. A page opened without a key (a tab
// opened from the address bar, from which the page takes the key out) is gone from its
// start with `__KESTRUN_PANEL_KEY_MISSING__` set: it says the key is missing and where the
// address with it is, not that a panel ended. The running panel's address typed into the
// tab ends the gone state: the transport sends the event again with the flag cleared.
import { Unplug } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslations } from "../../i18n";
import { panelAddressText } from "./panelAddressText";

export const PANEL_GONE_EVENT = "kestrun:panel-gone";

declare global {
  interface Window {
    __KESTRUN_PANEL_GONE__?: boolean;
    __KESTRUN_PANEL_KEY_MISSING__?: boolean;
  }
}

function gone(): boolean {
  return typeof window !== "undefined" && window.__KESTRUN_PANEL_GONE__ === true;
}

// True while the panel refuses this page's key or the page has none (also when that came
// before the mount).
export function usePanelGone(): boolean {
  const [isGone, setGone] = useState(gone);
  useEffect(() => {
    const follow = () => setGone(gone());
    window.addEventListener(PANEL_GONE_EVENT, follow);
    follow();
    return () => window.removeEventListener(PANEL_GONE_EVENT, follow);
  }, []);
  return isGone;
}

export function PanelGoneNotice() {
  const t = useTranslations();
  const keyMissing = window.__KESTRUN_PANEL_KEY_MISSING__ === true;
  return (
    <div className="flex min-h-screen items-center justify-center p-6" data-testid="panel-gone" data-key-missing={keyMissing}>
      <div role="alert" className="flex max-w-lg flex-col items-center gap-3 rounded-lg border border-border p-6 text-center">
        <Unplug size={32} className="text-text-secondary" aria-hidden="true" />
        <h1 className="text-lg font-semibold">{keyMissing ? t.common.pageKeyMissingTitle : t.common.panelGoneTitle}</h1>
        <p className="text-sm text-text-secondary">{panelAddressText(keyMissing ? t.common.pageKeyMissingBody : t.common.panelGoneBody)}</p>
      </div>
    </div>
  );
}
