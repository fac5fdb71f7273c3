// The check behind useGatewayAutoRestart: one tick compares the desired gateway state with
// whether the gateway runs, as the store knows it (from the native events and the status
// answers; it asks nothing itself), and starts the gateway again when it should run but
// does not. Everything it touches is injected, so a test drives it with fake time.
import type { DesiredGatewayState } from "./gatewayCommands";
import { errorText } from "../../lib/errors/errorText";

export const CHECK_INTERVAL = 10_000;
export const POST_ATTEMPT_GRACE = 30_000;
export const MIN_ATTEMPT_GAP = 60_000;
export const MAX_ATTEMPTS = 3;
export const ATTEMPT_COOLDOWN = 10 * 60_000;
// How much of a failure's text is kept for the report.
export const ERROR_TEXT_LIMIT = 200;

export const EXHAUSTED_TEXT = "Gateway failed to start after 3 attempts. Check Panel debug logs.";

export interface AutoRestartStatus {
  running: boolean;
  restarting: boolean;
  attempts: number;
  // Only when giving up.
  error?: string;
}

export interface AutoRestartDeps {
  now: () => number;
  // Whether the gateway runs; null while nothing is known yet (no tick acts on that).
  isRunning: () => boolean | null;
  // Whether a start (the page's, Retry, the mode switch's) is under way: none is added.
  startUnderWay: () => boolean;
  refreshDesiredState: () => Promise<void>;
  desiredState: () => DesiredGatewayState;
  // `attempt` is the start's number in the row (1 to MAX_ATTEMPTS).
  startGateway: (attempt: number) => Promise<void>;
  hasActiveStreams: () => boolean;
  report: (status: AutoRestartStatus) => void;
}

// Nothing read before an await decides after it: a start may have begun, or the gateway
// come up, meanwhile. Only a gateway still known down, with no start under way, is started.
const stillDown = (deps: AutoRestartDeps) => deps.isRunning() === false && !deps.startUnderWay();

export function createAutoRestart(deps: AutoRestartDeps): { tick: () => Promise<void>; startedElsewhere: () => void } {
  let attempts = 0;
  let lastAttemptAt = 0;
  let restarting = false;
  let lastAlive: boolean | null = null;
  let lastError: string | null = null;
  let exhaustedReported = false;
  // A tick whose probe outlasts the period keeps the next one out.
  let ticking = false;

  const resetCount = () => {
    attempts = 0;
    lastError = null;
    exhaustedReported = false;
  };

  // Reads the desired state afresh; only "running" lets an attempt go ahead, so a stop the
  // user recorded meanwhile is honoured.
  const wanted = async () => {
    await deps.refreshDesiredState();
    return deps.desiredState() === "running";
  };

  async function attempt(now: number) {
    if (deps.hasActiveStreams()) {
      console.log("[AutoRestart] Skipping restart: active streams in progress");
      return;
    }
    if (!(await wanted()) || !stillDown(deps)) return;
    attempts += 1;
    console.log(`[AutoRestart] Gateway should be running but is not. Attempt ${attempts}/${MAX_ATTEMPTS}`);
    restarting = true;
    lastAttemptAt = now;
    deps.report({ running: false, restarting: true, attempts });
    try {
      await deps.startGateway(attempts);
      lastError = null;
    } catch (error) {
      lastError = errorText(error).slice(0, ERROR_TEXT_LIMIT);
      console.error("[AutoRestart] Failed to restart gateway:", lastError);
    } finally {
      restarting = false;
    }
  }

  async function tick() {
    if (restarting || ticking) return;
    ticking = true;
    try {
      await check();
    } finally {
      ticking = false;
    }
  }

  async function check() {
    const now = deps.now();
    if (now - lastAttemptAt < POST_ATTEMPT_GRACE) return;
    const alive = deps.isRunning();
    if (alive === null) return;

    if (lastAlive !== null && lastAlive !== alive) deps.report({ running: alive, restarting, attempts });
    lastAlive = alive;

    if (alive) {
      if (attempts > 0) {
        console.log("[AutoRestart] Gateway is running, resetting attempt counter");
        resetCount();
      }
      return;
    }
    const desired = await wanted();
    const sinceLast = now - lastAttemptAt;
    if (attempts >= MAX_ATTEMPTS && lastAttemptAt > 0 && sinceLast > ATTEMPT_COOLDOWN) {
      console.log("[AutoRestart] Resetting attempt counter after 10-minute cooldown");
      resetCount();
    }
    if (attempts >= MAX_ATTEMPTS && lastAttemptAt > 0 && sinceLast < ATTEMPT_COOLDOWN) {
      if (!exhaustedReported) {
        exhaustedReported = true;
        deps.report({ running: false, restarting: false, attempts, error: lastError ?? EXHAUSTED_TEXT });
      }
      return;
    }
    if (desired && attempts < MAX_ATTEMPTS && sinceLast > MIN_ATTEMPT_GAP && stillDown(deps)) await attempt(now);
  }

  // A start this did not make (the user's Retry, say) begins a new row of attempts: the
  // gateway it starts may run for less than a tick, and its end must not read as the
  // end of the old row's last attempt.
  function startedElsewhere() {
    if (restarting || attempts === 0) return;
    console.log("[AutoRestart] Gateway started by another caller, resetting attempt counter");
    resetCount();
  }

  return { tick, startedElsewhere };
}
