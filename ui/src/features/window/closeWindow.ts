// Closing the window: the host asks first; the page stops a natively running gateway
// (bounded in time), then destroys the window.
import { useEffect } from "react";
import { destroyWindow, onCloseRequested } from "../../lib/hostBridge/window";
import { useAppStore } from "../../store/appStore";

// How long closing waits for the gateway to stop before the window closes anyway.
export const CLOSE_STOP_LIMIT_MS = 8000;

export async function closeWindow(limitMs = CLOSE_STOP_LIMIT_MS): Promise<void> {
  if (useAppStore.getState().gatewayStatus?.native_running) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      await Promise.race([
        useAppStore.getState().stopGateway(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(`no answer within ${limitMs} ms`), limitMs);
        }),
      ]);
    } catch (error) {
      console.error("[App] Failed to stop gateway on close:", error);
    } finally {
      clearTimeout(timer);
    }
  }
  await destroyWindow();
}

// Answers the host's close request with closeWindow while mounted.
export function useCloseRequest(): void {
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let alive = true;
    onCloseRequested(() => void closeWindow()).then(
      (u) => (alive ? (unlisten = u) : u()),
      () => {},
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
}
