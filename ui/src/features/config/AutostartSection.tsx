import { useEffect, useState } from "react";
import { useTranslations } from "../../i18n";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { readAutostart } from "./configTabCommands";
import { Section, Switch } from "./parts";

// Start at log-on: read once when the tab opens (a failure reads as off); a change is
// shown only once the native side has made it.
export function AutostartSection() {
  const t = useTranslations();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    invokeCommand("get_autostart").then(
      (answer) => live && setEnabled(readAutostart(answer)),
      () => live && setEnabled(false),
    );
    return () => {
      live = false;
    };
  }, []);
  if (enabled === null) return null;

  const change = async (next: boolean) => {
    setBusy(true);
    try {
      await invokeCommand("set_autostart", { enabled: next });
      setEnabled(next);
    } catch (error) {
      console.error("Failed to set autostart:", error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title={t.settings.autostart} description={t.settings.autostartDesc}>
      <Switch checked={enabled} disabled={busy} label={t.settings.autostart} onChange={(next) => void change(next)} />
    </Section>
  );
}
