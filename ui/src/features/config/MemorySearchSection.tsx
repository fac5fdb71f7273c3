import { Loader2 } from "lucide-react";
import { useTranslations, type Translations } from "../../i18n";
import { HardwareBox, modeName } from "./HardwareBox";
import { MEMORY_MODES, type MemoryMode } from "./memoryModes";
import { ProgressBar, Section } from "./parts";
import { useMemorySearch } from "./useMemorySearch";

// The chosen mode's description, advantages, drawbacks and (basic, full) cost line.
function modeTexts(t: Translations, mode: MemoryMode): { desc: string; pros: string; cons: string; extra?: string } {
  const s = t.settings;
  if (mode === "full") return { desc: s.qmdModeFullDesc, pros: s.qmdModeFullPros, cons: s.qmdModeFullCons, extra: s.qmdModeFullExtra };
  if (mode === "basic") return { desc: s.qmdModeBasicDesc, pros: s.qmdModeBasicPros, cons: s.qmdModeBasicCons, extra: s.qmdModeBasicExtra };
  return { desc: s.qmdModeOffDesc, pros: s.qmdModeOffPros, cons: s.qmdModeOffCons };
}

// The smart memory search: the machine, the mode and the search tool.
export function MemorySearchSection() {
  const t = useTranslations();
  const s = t.settings;
  const q = useMemorySearch();
  const texts = modeTexts(t, q.mode);
  const installedNow = q.progress?.completed && !q.progress.error && q.progress.progress === 100;
  return (
    <Section title={s.qmd} description={s.qmdDesc}>
      <HardwareBox hardware={q.hardware} loading={q.hardwareLoading} />
      <div className="flex flex-col gap-2">
        <h4 className="text-sm font-medium">{s.qmdModeTitle}</h4>
        <div className="flex gap-2">
          {MEMORY_MODES.map((mode) => (
            <button
              key={mode}
              type="button"
              aria-pressed={q.mode === mode}
              disabled={mode !== "off" && !q.status.installed}
              onClick={() => void q.chooseMode(mode)}
              className={`rounded border px-3 py-1.5 text-sm disabled:cursor-not-allowed disabled:opacity-50 ${q.mode === mode ? "border-accent-green bg-accent-green/10 text-accent-green" : "border-border hover:bg-background-secondary"}`}
            >
              {modeName(t, mode)}
            </button>
          ))}
        </div>
        {q.confirmed && <p className="text-xs text-accent-green">{`${modeName(t, q.mode)} — OK`}</p>}
        <div className="flex flex-col gap-0.5 text-xs text-text-secondary" data-testid="mode-texts">
          <p>{texts.desc}</p>
          <p>{`✅ ${texts.pros}`}</p>
          <p>{`⚠️ ${texts.cons}`}</p>
          {texts.extra && <p>{texts.extra}</p>}
          {q.mode === "full" && q.hardware && !q.hardware.has_capable_gpu && <p className="text-orange-500">{s.qmdModeFullWarning}</p>}
        </div>
      </div>
      {q.progress && !q.progress.completed && <ProgressBar message={q.progress.message} progress={q.progress.progress} />}
      {q.error && <p role="alert" className="text-xs text-red-500">
          {s.qmdInstallFailed}: <bdi>{q.error}</bdi>
        </p>}
      {installedNow && <p className="text-xs text-accent-green">{s.qmdInstallSuccess}</p>}
      <div className="flex items-center justify-between gap-3 text-sm">
        <span data-testid="qmd-status">
          {"QMD: "}
          {q.status.installed ? `✅ ${s.qmdInstalled}${q.status.version ? ` ${q.status.version}` : ""}` : s.qmdNotInstalled}
        </span>
        {q.status.installed ? (
          <button type="button" onClick={() => void q.uninstall()} className="text-xs text-red-500 hover:underline">
            {s.qmdUninstall}
          </button>
        ) : (
          <button
            type="button"
            onClick={() => void q.install()}
            disabled={q.installing}
            className="flex items-center gap-2 rounded bg-accent-green px-3 py-1.5 text-white disabled:opacity-60"
          >
            {q.installing && <Loader2 size={14} className="animate-spin" aria-hidden />}
            {q.installing ? s.qmdInstalling : s.qmdInstall}
          </button>
        )}
      </div>
    </Section>
  );
}
