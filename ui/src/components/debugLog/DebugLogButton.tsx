import { Bug } from "lucide-react";
import { useTranslations } from "../../i18n";
import { useLogEntries } from "./useLogEntries";

// A round button at the window's bottom right with the number of error entries.
// `onClick` gets the button, for the viewer to give the focus back to it.
export function DebugLogButton({ onClick }: { onClick: (button: HTMLElement) => void }) {
  const t = useTranslations();
  const errors = useLogEntries().filter((e) => e.level === "error").length;
  return (
    <button
      type="button"
      title={t.debugLog.title}
      aria-label={t.debugLog.title}
      onClick={(event) => onClick(event.currentTarget)}
      className="fixed right-4 bottom-4 z-40 flex h-10 w-10 items-center justify-center rounded-full border border-border bg-background-secondary text-text-secondary shadow-md hover:text-text-primary"
    >
      <Bug size={18} />
      {errors > 0 && (
        <span
          data-testid="debug-log-badge"
          className="absolute -top-1 -right-1 min-w-5 rounded-full bg-red-500 px-1 text-center text-[11px] leading-5 text-white"
        >
          {errors > 9 ? "9+" : errors}
        </span>
      )}
    </button>
  );
}
