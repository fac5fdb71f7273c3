// The install strip: three rows (runtime, gateway package, configuration) fed by the
// "install-progress" events of a gateway start. Pure: the page keeps the rows and the
// timers.

export const STRIP_STEPS = ["node", "drumvale", "config"] as const;
export type StripStepId = (typeof STRIP_STEPS)[number];
export type StripRowState = "done" | "active" | "pending" | "failed";

// How long a completed configuration row stays before the strip empties.
export const STRIP_CLEAR_MS = 2000;

export interface StripRow {
  id: StripStepId;
  done: boolean;
  active: boolean;
  message: string;
  progress: number;
  // The event's error text; such a row shows as failed.
  error: string;
}

export type StripAction =
  // An "install-progress" payload, with the page's running flag at its arrival.
  | { kind: "progress"; payload: unknown; running: boolean }
  // The gateway runs: the strip goes at once.
  | { kind: "running" }
  // A gateway start ended without the gateway running: the strip goes, so Retry shows.
  | { kind: "startEnded" }
  // The timer after a completed configuration row.
  | { kind: "clear" };

interface Progress {
  id: StripStepId;
  completed: boolean;
  progress: number;
  message: string;
  error: string;
}

// The payload's row and members; none when it names no row of the strip. "nodejs" is the
// runtime row. Missing members read as absent (not completed, 0 %, no text, no error).
export function readProgress(payload: unknown): Progress | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  const step = p.step === "nodejs" ? "node" : p.step;
  if (!STRIP_STEPS.includes(step as StripStepId)) return null;
  return {
    id: step as StripStepId,
    completed: p.completed === true,
    progress: typeof p.progress === "number" && Number.isFinite(p.progress) ? p.progress : 0,
    message: typeof p.message === "string" ? p.message : "",
    error: typeof p.error === "string" ? p.error : "",
  };
}

const isDone = (p: Progress) => p.completed && !p.error && p.progress >= 100;

export function rowState(row: StripRow): StripRowState {
  if (row.error) return "failed";
  if (row.done) return "done";
  return row.active ? "active" : "pending";
}

export function reduceStrip(rows: StripRow[], action: StripAction): StripRow[] {
  if (action.kind !== "progress") return rows.length === 0 ? rows : [];
  if (action.running) return rows;
  const event = readProgress(action.payload);
  if (!event) return rows;
  const at = STRIP_STEPS.indexOf(event.id);
  return STRIP_STEPS.map((id, i): StripRow => {
    if (i === at) {
      return { id, done: isDone(event), active: !event.completed || !!event.error, message: event.message, progress: event.progress, error: event.error };
    }
    const kept = rows.find((row) => row.id === id);
    if (kept) return kept;
    return { id, done: i < at, active: false, message: "", progress: i < at ? 100 : 0, error: "" };
  });
}

// Whether this action completes the configuration row, after which the strip empties in
// STRIP_CLEAR_MS.
export function completesStrip(action: StripAction): boolean {
  if (action.kind !== "progress" || action.running) return false;
  const event = readProgress(action.payload);
  return event?.id === "config" && isDone(event);
}
