import { useEffect, useRef } from "react";
import { listenEvent } from "../../../modules/hostBridge/hostBridge";
import { INSTALL_PROGRESS_EVENT, readProgress, type StepProgress } from "./configTabCommands";

// Hands each "install-progress" payload of `step` to `onProgress` while the caller is shown.
export function useInstallProgress(step: string, onProgress: (progress: StepProgress) => void): void {
  const handler = useRef(onProgress);
  handler.current = onProgress;
  useEffect(() => {
    let stopped = false;
    let stop: (() => void) | undefined;
    void listenEvent(INSTALL_PROGRESS_EVENT, ({ payload }) => {
      const progress = readProgress(payload);
      if (!stopped && progress?.step === step) handler.current(progress);
    }).then((unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
    });
    return () => {
      stopped = true;
      stop?.();
    };
  }, [step]);
}
