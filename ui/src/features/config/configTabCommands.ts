// What the configuration tab asks the native side (src/workspace/documents/commands.cpp),
// and the readers that turn each answer into what the tab shows: an answer of the wrong
// shape reads as the section's default, never as a crash of the tab.

export interface DocToolInfo {
  name: string;
  command: string;
  installed: boolean;
  formats: string[];
  apt_package: string;
}

export interface QmdStatus {
  installed: boolean;
  version: string | null;
  path: string | null;
}

export interface HardwareInfo {
  cpu_arch: string;
  cpu_model: string;
  gpu_name: string | null;
  has_capable_gpu: boolean;
  ram_gb: number;
  disk_free_gb: number;
  recommended_mode: string;
}

// An "install-progress" event's payload.
export interface StepProgress {
  step: string;
  progress: number;
  message: string;
  completed: boolean;
  error: string | null;
}

export const INSTALL_PROGRESS_EVENT = "install-progress";

type Loose = Record<string, unknown>;
const isRecord = (value: unknown): value is Loose => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown, otherwise = ""): string => (typeof value === "string" ? value : otherwise);
const finite = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export const NO_QMD: QmdStatus = { installed: false, version: null, path: null };

export function readAutostart(answer: unknown): boolean {
  return answer === true;
}

export function readQmdStatus(answer: unknown): QmdStatus {
  if (!isRecord(answer)) return NO_QMD;
  return {
    installed: answer.installed === true,
    version: typeof answer.version === "string" ? answer.version : null,
    path: typeof answer.path === "string" ? answer.path : null,
  };
}

export function readHardware(answer: unknown): HardwareInfo | null {
  if (!isRecord(answer)) return null;
  return {
    cpu_arch: text(answer.cpu_arch),
    cpu_model: text(answer.cpu_model, "Unknown"),
    gpu_name: typeof answer.gpu_name === "string" ? answer.gpu_name : null,
    has_capable_gpu: answer.has_capable_gpu === true,
    ram_gb: finite(answer.ram_gb),
    disk_free_gb: finite(answer.disk_free_gb),
    recommended_mode: text(answer.recommended_mode, "off"),
  };
}

// The tool rows; null when the answer is no list (nothing is known then).
export function readDocTools(answer: unknown): DocToolInfo[] | null {
  if (!Array.isArray(answer)) return null;
  return answer.filter(isRecord).map((row) => ({
    name: text(row.name, text(row.command)),
    command: text(row.command),
    installed: row.installed === true,
    formats: Array.isArray(row.formats) ? row.formats.filter((f): f is string => typeof f === "string") : [],
    apt_package: text(row.apt_package),
  }));
}

export function readProgress(payload: unknown): StepProgress | null {
  if (!isRecord(payload) || typeof payload.step !== "string") return null;
  return {
    step: payload.step,
    progress: Math.min(100, Math.max(0, finite(payload.progress))),
    message: text(payload.message),
    completed: payload.completed === true,
    error: typeof payload.error === "string" && payload.error !== "" ? payload.error : null,
  };
}
