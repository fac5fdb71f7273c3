// The run-mode switch of the main page: Normal (native) and Safe Mode (sandbox). A switch
// installs the sandbox runtime when it is missing, stops the gateway, stores the mode and
// starts the gateway in it; when any of that fails it returns to the previous mode and
// starts the gateway there. The error stays under the switch until the next switch.
// When the check named files the installation would refuse for want of a configured
// digest (`missing_digests`) and the installation then failed, the error carries the
// first of them, so the page says what is missing in the user's language.
import { useCallback, useEffect, useRef, useState } from "react";
import type { RunMode } from "../gateway/gatewayCommands";
import type { MissingDigest } from "../sandbox/sandboxCommands";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { useAppStore } from "../../store/appStore";
import { useHostEvent, useLatestTimer } from "./useHostEvent";
import { errorText } from "../../lib/errors/errorText";

export const QEMU_PROGRESS_EVENT = "qemu-install-progress";
// How long the progress box stays after a payload at 100 %.
export const QEMU_BOX_CLEAR_MS = 1500;

export interface QemuProgress {
  step: string;
  progress: number;
  message: string;
}

export interface RunModeSwitch {
  runMode: string;
  switching: boolean;
  qemuProgress: QemuProgress | null;
  // The last switch's failure, shown under the switch.
  error: string | null;
  // The file without a digest that the failed installation of the last switch refused.
  missingDigest?: MissingDigest | null;
  // The last check_qemu_installed said the machine has no hardware acceleration.
  accelUnavailable: boolean;
  switchTo: (target: RunMode) => void;
}

function readQemuProgress(payload: unknown): QemuProgress | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.progress !== "number" || !Number.isFinite(p.progress)) return null;
  return { step: String(p.step ?? ""), progress: p.progress, message: typeof p.message === "string" ? p.message : "" };
}

type QemuCheck =
  | { qemu_installed?: unknown; vm_image_installed?: unknown; accel_available?: unknown; missing_digests?: unknown }
  | null
  | undefined;

// The first well-formed entry of the check's `missing_digests`, the one the installation
// refuses first.
function firstMissingDigest(status: QemuCheck): MissingDigest | null {
  const list = status?.missing_digests;
  if (!Array.isArray(list)) return null;
  for (const entry of list) {
    if (typeof entry !== "object" || entry === null) continue;
    const { file, setting } = entry as Record<string, unknown>;
    if (typeof file === "string" && file && typeof setting === "string" && setting) return { file, setting };
  }
  return null;
}

// A failed installation whose check named a file without a digest.
class DigestRefusal {
  constructor(
    readonly failure: unknown,
    readonly missing: MissingDigest,
  ) {}
}

interface SwitchSteps {
  showMode: (mode: string) => void;
  checkQemu: () => Promise<QemuCheck>;
}

const refreshStatus = () => useAppStore.getState().refreshGatewayStatus();

// The switch itself: the sandbox runtime when it is missing, stop, store and show the mode,
// start in it, and the status.
async function switchMode(target: RunMode, { showMode, checkQemu }: SwitchSteps): Promise<void> {
  if (target === "sandbox") {
    const status = await checkQemu();
    if (!status?.qemu_installed || !status.vm_image_installed) {
      const missing = firstMissingDigest(status);
      try {
        await invokeCommand("install_qemu_runtime", {});
      } catch (failure) {
        throw missing ? new DigestRefusal(failure, missing) : failure;
      }
    }
  }
  await invokeCommand("stop_gateway");
  await invokeCommand("set_run_mode", { mode: target });
  showMode(target);
  await invokeCommand("start_gateway", { foreground: false });
  await refreshStatus();
}

// Back to the previous mode after a failed switch, started there; then the status.
async function rollBack(previous: string, { showMode }: SwitchSteps): Promise<void> {
  try {
    await invokeCommand("set_run_mode", { mode: previous as RunMode });
    showMode(previous);
    await invokeCommand("start_gateway", { foreground: false });
  } catch (rollbackFailure) {
    console.error("Mode rollback also failed:", rollbackFailure);
  }
  await refreshStatus();
}

// The "qemu-install-progress" box: each payload shown, gone QEMU_BOX_CLEAR_MS after 100 %.
function useQemuProgressBox(clearBox: (ms: number, fn: () => void) => void) {
  const [qemuProgress, setQemuProgress] = useState<QemuProgress | null>(null);
  useHostEvent(QEMU_PROGRESS_EVENT, (payload) => {
    const progress = readQemuProgress(payload);
    if (!progress) return;
    setQemuProgress(progress);
    if (progress.progress >= 100) clearBox(QEMU_BOX_CLEAR_MS, () => setQemuProgress(null));
  });
  return [qemuProgress, setQemuProgress] as const;
}

// `onStartFailed`: the page's own start failed (the install strip empties).
export function useRunModeSwitch(onStartFailed: () => void): RunModeSwitch {
  const [runMode, setRunMode] = useState<string>("native");
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [missingDigest, setMissingDigest] = useState<MissingDigest | null>(null);
  const [accelUnavailable, setAccelUnavailable] = useState(false);
  const mode = useRef("native");
  const busy = useRef(false);
  const clearBox = useLatestTimer();

  const steps: SwitchSteps = {
    showMode: (next) => {
      mode.current = next;
      setRunMode(next);
    },
    checkQemu: async () => {
      const status = (await invokeCommand("check_qemu_installed")) as QemuCheck;
      if (status) setAccelUnavailable(status.accel_available === false);
      return status;
    },
  };

  useEffect(() => {
    let live = true;
    invokeCommand("get_run_mode")
      .then(async (answer) => {
        if (!live || typeof answer !== "string" || !answer || busy.current) return;
        steps.showMode(answer);
        if (answer === "sandbox") await steps.checkQemu();
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const [qemuProgress, setQemuProgress] = useQemuProgressBox(clearBox);

  const switchTo = useCallback(
    (target: RunMode) => {
      if (target === mode.current || busy.current) return;
      const previous = mode.current;
      busy.current = true;
      setSwitching(true);
      setError(null);
      setMissingDigest(null);
      void (async () => {
        try {
          await switchMode(target, steps);
        } catch (thrown) {
          const failure = thrown instanceof DigestRefusal ? thrown.failure : thrown;
          console.error("Mode switch failed:", failure);
          setError(errorText(failure));
          if (thrown instanceof DigestRefusal) setMissingDigest(thrown.missing);
          onStartFailed();
          await rollBack(previous, steps);
        } finally {
          busy.current = false;
          setSwitching(false);
          setQemuProgress(null);
        }
      })();
    },
    [onStartFailed],
  );

  return { runMode, switching, qemuProgress, error, missingDigest, accelUnavailable, switchTo };
}
