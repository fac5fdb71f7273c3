import { useEffect, useRef } from "react";
import { listenEvent } from "../../lib/hostBridge/hostBridge";
import { INSTALL_PROGRESS_EVENT, readProgress, type StepProgress } from "./configTabCommands";

export interface ProgressHandlers {
  // Every payload of the step.
  progress: (progress: StepProgress) => void;
  // A payload with an error ends the installation.
  failed: (error: string) => void;
  // A payload completed at 100 without an error ends it too.
  done: () => void;
}

// The usual end of a failed installation: its error shown, the installation over.
export const showInstallFailure =
  (setError: (text: string) => void, setInstalling: (installing: boolean) => void): ProgressHandlers["failed"] =>
  (message) => {
    setError(message);
    setInstalling(false);
  };

// Follows one step's "install-progress" payloads while the caller is shown.
export function useInstallProgress(step: string, handlers: ProgressHandlers): void {
  const current = useRef(handlers);
  current.current = handlers;
  useEffect(() => {
    let stopped = false;
    let stop: (() => void) | undefined;
    void listenEvent(INSTALL_PROGRESS_EVENT, ({ payload }) => {
      const event = readProgress(payload);
      if (stopped || event?.step !== step) return;
      const { progress, failed, done } = current.current;
      progress(event);
      if (event.error) failed(event.error);
      else if (event.completed && event.progress === 100) done();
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
