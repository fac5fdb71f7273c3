import { Settings } from "lucide-react";
import { useState } from "react";
import { DebugLogButton } from "../../components/debugLog/DebugLogButton";
import { DebugLogViewer } from "../../components/debugLog/DebugLogViewer";
import { EmptyFrame } from "../../components/frame/EmptyFrame";
import { useTranslations } from "../../i18n";

export interface MainPageProps {
  onOpenSettings: () => void;
  onLogout: () => void;
  onBuyPoints: () => void;
  onReferral: () => void;
  needsUnlock: boolean;
  onManualUnlock: (password: string) => Promise<boolean>;
}

// The main page after sign-in: the overview's frame with the settings entry, and the debug
// log.
export function MainPage({ onOpenSettings }: MainPageProps) {
  const t = useTranslations();
  const [logsOpen, setLogsOpen] = useState(false);
  return (
    <div className="min-h-screen" data-testid="main-page">
      <EmptyFrame title={t.nav.overview}>
        <button
          type="button"
          onClick={onOpenSettings}
          className="flex items-center gap-1 self-start rounded border border-border px-3 py-1.5 text-sm hover:bg-background-secondary"
        >
          <Settings size={14} /> {t.nav.settings}
        </button>
      </EmptyFrame>
      <footer>
        <DebugLogButton onClick={() => setLogsOpen(true)} />
        <DebugLogViewer isOpen={logsOpen} onClose={() => setLogsOpen(false)} />
      </footer>
    </div>
  );
}
