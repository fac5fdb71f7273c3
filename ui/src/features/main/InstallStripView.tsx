// The install strip: one centred line of the three rows, "›" between them. A failed row
// has its own mark and the error text as its tooltip.
import { Check, Circle, Loader2, XCircle } from "lucide-react";
import { Fragment } from "react";
import { useTranslations } from "../../i18n";
import { rowState, type StripRow, type StripStepId } from "./installStrip";

const ENGLISH: Record<StripStepId, string> = {
  node: "Preparing runtime",
  drumvale: "Installing bot engine",
  config: "Configuring",
};

export function InstallStripView({ rows }: { rows: StripRow[] }) {
  const t = useTranslations();
  const bot = t.botStatus as Partial<Record<string, string>>;
  const labels: Record<StripStepId, string> = {
    node: bot.stepNode || ENGLISH.node,
    drumvale: bot.stepDrumvale || ENGLISH.drumvale,
    config: bot.stepConfig || ENGLISH.config,
  };
  return (
    <div className="flex items-center justify-center gap-2 text-xs" data-testid="install-strip">
      {rows.map((row, i) => {
        const state = rowState(row);
        return (
          <Fragment key={row.id}>
            {i > 0 && <span className="text-text-secondary">›</span>}
            <span
              data-step={row.id}
              data-step-state={state}
              title={state === "failed" ? row.error : undefined}
              className={`flex items-center gap-1 ${state === "done" ? "text-text-secondary" : state === "active" ? "text-text-primary" : state === "failed" ? "text-red-500" : "text-text-secondary opacity-50"}`}
            >
              {state === "done" && <Check size={12} className="text-accent-green" />}
              {state === "active" && <Loader2 size={12} className="animate-spin text-accent-blue" />}
              {state === "pending" && <Circle size={12} />}
              {state === "failed" && <XCircle size={12} />}
              {labels[row.id]}
            </span>
          </Fragment>
        );
      })}
    </div>
  );
}
