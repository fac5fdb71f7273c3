import { useTranslations, type Translations } from "../../i18n";
import type { HardwareInfo } from "./configTabCommands";
import type { MemoryMode } from "./memoryModes";

export function modeName(t: Translations, mode: MemoryMode): string {
  const s = t.settings;
  return mode === "full" ? s.qmdModeFull : mode === "basic" ? s.qmdModeBasic : s.qmdModeOff;
}

const RECOMMENDATION: Record<MemoryMode, { key: "qmdRecommendedFull" | "qmdRecommendedBasic" | "qmdRecommendedOff"; colour: string }> = {
  full: { key: "qmdRecommendedFull", colour: "text-accent-green" },
  basic: { key: "qmdRecommendedBasic", colour: "text-orange-500" },
  off: { key: "qmdRecommendedOff", colour: "text-red-500" },
};

// The machine the search would run on, and the mode it suits.
export function HardwareBox({ hardware, loading }: { hardware: HardwareInfo | null; loading: boolean }) {
  const t = useTranslations();
  const s = t.settings;
  if (loading) {
    return <p className="text-xs text-text-secondary">{s.qmdHardwareLoading}</p>;
  }
  if (!hardware) return null;
  const recommended: MemoryMode = hardware.recommended_mode === "full" || hardware.recommended_mode === "basic" ? hardware.recommended_mode : "off";
  const advice = RECOMMENDATION[recommended];
  const rows: Array<[string, string]> = [
    [s.qmdHardwareCpu, `${hardware.cpu_model} (${hardware.cpu_arch})`],
    [s.qmdHardwareGpu, `${hardware.gpu_name || s.qmdHardwareNoGpu}${hardware.has_capable_gpu ? " ✅" : ""}`],
    [s.qmdHardwareRam, `${Math.round(hardware.ram_gb)} GB`],
    [s.qmdHardwareDisk, `${Math.round(hardware.disk_free_gb)} GB`],
  ];
  return (
    <div className="flex flex-col gap-1 rounded bg-background-secondary p-3 text-xs" data-testid="hardware">
      <h4 className="font-medium text-text-primary">{s.qmdHardwareTitle}</h4>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-text-secondary">{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <p className={advice.colour}>{`${s.qmdRecommended}: ${modeName(t, recommended)} — ${s[advice.key]}`}</p>
    </div>
  );
}
