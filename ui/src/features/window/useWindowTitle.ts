// The window title follows the language: "{title} v{version}", or the title alone when the
// host gives no version.
import { useEffect } from "react";
import { useTranslations } from "../../i18n";
import { appVersion, setWindowTitle } from "../../lib/hostBridge/window";

export function useWindowTitle(): void {
  const t = useTranslations();
  useEffect(() => {
    const title = t.common.windowTitle;
    if (!title) return;
    let current = true;
    appVersion()
      .then((version) => (version ? `${title} v${version}` : title))
      .catch(() => title)
      .then((full) => (current ? setWindowTitle(full) : undefined))
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [t]);
}
