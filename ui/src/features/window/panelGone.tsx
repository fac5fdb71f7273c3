// A page whose panel is gone. In the browser mode the page carries the key of the panel
// that printed its address; when that panel has ended, or a new one runs with another key,
// every call is refused. The transport then sets `__KESTRUN_PANEL_GONE__` and sends the
// window event "kestrun:panel-gone" (src/host/scripts/transport_http.js); the root shows
// this notice in place of the pages: what happened and how to reach the running panel,
// with no button that would only be refused again.
import { Unplug } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslations } from "../../i18n";

export const PANEL_GONE_EVENT = "kestrun:panel-gone";

declare global {
  interface Window {
    __KESTRUN_PANEL_GONE__?: boolean;
  }
}

function gone(): boolean {
  return typeof window !== "undefined" && window.__KESTRUN_PANEL_GONE__ === true;
}

// True once the panel refused this page's key (also when that came before the mount).
export function usePanelGone(): boolean {
  const [isGone, setGone] = useState(gone);
  useEffect(() => {
    const onGone = () => setGone(true);
    window.addEventListener(PANEL_GONE_EVENT, onGone);
    if (gone()) setGone(true);
    return () => window.removeEventListener(PANEL_GONE_EVENT, onGone);
  }, []);
  return isGone;
}

export function PanelGoneNotice() {
  const t = useTranslations();
  return (
    <div className="flex min-h-screen items-center justify-center p-6" data-testid="panel-gone">
      <div role="alert" className="flex max-w-lg flex-col items-center gap-3 rounded-lg border border-border p-6 text-center">
        <Unplug size={32} className="text-text-secondary" aria-hidden="true" />
        <h1 className="text-lg font-semibold">{t.common.panelGoneTitle}</h1>
        <p className="text-sm text-text-secondary">{t.common.panelGoneBody}</p>
      </div>
    </div>
  );
}
