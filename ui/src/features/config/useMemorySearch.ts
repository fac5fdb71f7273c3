import { useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { NO_QMD, readHardware, readQmdStatus, type HardwareInfo, type QmdStatus, type StepProgress } from "./configTabCommands";
import { readMemoryMode, writeMemoryMode, type MemoryMode } from "./memoryModes";
import { showInstallFailure, useInstallProgress } from "./useInstallProgress";

export const QMD_STEP = "qmd";
// How long a chosen mode shows its " — OK".
export const MODE_CONFIRMED_MS = 2000;

export interface MemorySearchState {
  status: QmdStatus;
  hardware: HardwareInfo | null;
  hardwareLoading: boolean;
  mode: MemoryMode;
  confirmed: boolean;
  installing: boolean;
  progress: StepProgress | null;
  error: string | null;
  chooseMode: (mode: MemoryMode) => Promise<void>;
  install: () => Promise<void>;
  uninstall: () => Promise<void>;
}

// Builds the index in the background; its outcome is not waited for, and a failure is
// only the index's.
function setupIndex(mode: MemoryMode) {
  invokeCommand("setup_qmd_index", { mode }).catch(() => {});
}

// What the tab reads when it opens: the tool's status, the hardware and the stored mode
// (each failure reads as the default). `live` is false once the tab is gone.
function useMemoryReads() {
  const [status, setStatus] = useState<QmdStatus>(NO_QMD);
  const [hardware, setHardware] = useState<HardwareInfo | null>(null);
  const [hardwareLoading, setHardwareLoading] = useState(true);
  const [mode, setMode] = useState<MemoryMode>("off");
  const live = useRef(true);

  const refreshStatus = () =>
    invokeCommand("check_qmd_status").then(
      (answer) => live.current && setStatus(readQmdStatus(answer)),
      () => {},
    );

  useEffect(() => {
    live.current = true;
    void refreshStatus();
    invokeCommand("detect_hardware")
      .then((answer) => live.current && setHardware(readHardware(answer)), () => {})
      .finally(() => live.current && setHardwareLoading(false));
    void readMemoryMode().then((stored) => live.current && setMode(stored));
    return () => {
      live.current = false;
    };
  }, []);

  return { status, setStatus, hardware, hardwareLoading, mode, setMode, live, refreshStatus };
}

// The " — OK" after a choice, for MODE_CONFIRMED_MS. Counts choices, so that a second
// choice within the two seconds shows its own full time.
function useConfirmedMark() {
  const [confirmed, setConfirmed] = useState(0);
  useEffect(() => {
    if (!confirmed) return;
    const timer = setTimeout(() => setConfirmed(0), MODE_CONFIRMED_MS);
    return () => clearTimeout(timer);
  }, [confirmed]);
  return [confirmed > 0, () => setConfirmed((count) => count + 1)] as const;
}

// The smart memory search: the search tool's status, the machine's hardware and the mode
// stored in the gateway configuration, all read when the tab opens (each failure reads as
// the default); the tool's installation and removal; the choice of mode.
export function useMemorySearch(): MemorySearchState {
  const { status, setStatus, hardware, hardwareLoading, mode, setMode, live, refreshStatus } = useMemoryReads();
  const [confirmed, markConfirmed] = useConfirmedMark();
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<StepProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const modeNow = useRef(mode);
  modeNow.current = mode;

  useInstallProgress(QMD_STEP, {
    progress: setProgress,
    failed: showInstallFailure(setError, setInstalling),
    done: () => {
      setInstalling(false);
      void refreshStatus();
      // The other modes need the tool, so the mode is "off" here: build the basic index.
      setupIndex(modeNow.current === "off" ? "basic" : modeNow.current);
    },
  });

  const chooseMode = async (next: MemoryMode) => {
    if (next !== "off" && !status.installed) return;
    setError(null);
    try {
      await writeMemoryMode(next);
      if (next !== "off") setupIndex(next);
      if (!live.current) return;
      setMode(next);
      markConfirmed();
    } catch (failure) {
      if (live.current) setError(String(failure));
    }
  };

  // Stays installing until a progress event ends it; only a refused call ends it here.
  const install = async () => {
    setInstalling(true);
    setError(null);
    setProgress(null);
    try {
      await invokeCommand("install_qmd");
    } catch (failure) {
      if (!live.current) return;
      setError(String(failure));
      setInstalling(false);
    }
  };

  const uninstall = async () => {
    setError(null);
    try {
      await invokeCommand("uninstall_qmd");
      if (!live.current) return;
      setStatus(NO_QMD);
      setProgress(null);
      if (modeNow.current !== "off") {
        await writeMemoryMode("off");
        if (live.current) setMode("off");
      }
    } catch (failure) {
      if (live.current) setError(String(failure));
    }
  };

  return { status, hardware, hardwareLoading, mode, confirmed, installing, progress, error, chooseMode, install, uninstall };
}
