import { Loader2 } from "lucide-react";
import { useTranslations } from "../../i18n";
import { ErrorBox, ProgressBar, Section } from "./parts";
import { manualInstallCommand, useDocTools } from "./useDocTools";

// The document tools the agent's text extraction runs: which are there, and their
// installation.
export function DocToolsSection() {
  const t = useTranslations();
  const s = t.settings;
  const { tools, checking, installing, progress, error, check, install } = useDocTools();
  const missing = tools?.some((tool) => !tool.installed) ?? false;
  return (
    <Section title={s.docTools} description={s.docToolsDesc}>
      {checking && !tools ? (
        <p className="flex items-center gap-2 text-xs text-text-secondary">
          <Loader2 size={14} className="animate-spin" aria-hidden />
          {`${s.docToolsCheck}...`}
        </p>
      ) : (
        <ul className="flex flex-col gap-1 text-sm" data-testid="doc-tools">
          {(tools ?? []).map((tool) => (
            <li key={tool.command || tool.name} className="flex justify-between gap-3">
              <span>
                {tool.name} <span className="text-xs text-text-secondary">({tool.formats.join(", ")})</span>
              </span>
              <span className={tool.installed ? "text-accent-green" : "text-orange-500"}>
                {tool.installed ? s.docToolsInstalled : s.docToolsMissing}
              </span>
            </li>
          ))}
        </ul>
      )}
      {tools && missing && (
        <div className="flex flex-col gap-2">
          <button
            type="button"
            onClick={() => void install()}
            disabled={installing}
            className="flex w-fit items-center gap-2 rounded bg-accent-green px-3 py-1.5 text-sm text-white disabled:opacity-60"
          >
            {installing && <Loader2 size={14} className="animate-spin" aria-hidden />}
            {installing ? progress?.message || s.qmdInstalling : s.docToolsInstall}
          </button>
          {installing && progress && <ProgressBar message={progress.message} progress={progress.progress} />}
          <details className="text-xs">
            <summary className="cursor-pointer text-text-secondary">{s.docToolsManualInstall}</summary>
            <code dir="ltr" className="mt-1 block select-all rounded bg-background-secondary px-2 py-1 font-mono">
              {manualInstallCommand(tools)}
            </code>
          </details>
        </div>
      )}
      {tools && tools.length > 0 && !missing && <p className="text-xs text-accent-green">{s.docToolsAllInstalled}</p>}
      {error && <ErrorBox>{error}</ErrorBox>}
      <button type="button" onClick={() => void check()} className="w-fit text-xs text-accent-blue hover:underline">
        {s.docToolsCheck}
      </button>
    </Section>
  );
}
