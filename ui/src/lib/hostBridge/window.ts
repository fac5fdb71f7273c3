// The host's window and application functions the root uses.
import { invokeCommand, listenEvent } from "./hostBridge";

export const CLOSE_REQUESTED_EVENT = "kestrun://close-requested";

export function appVersion(): Promise<string | undefined> {
  return invokeCommand("plugin:app|version");
}

export async function setWindowTitle(title: string): Promise<void> {
  document.title = title;
  await invokeCommand("plugin:window|set_title", { title });
}

export async function destroyWindow(): Promise<void> {
  await invokeCommand("plugin:window|destroy");
}

// The host asks the page before the window closes; the page then destroys the window.
export function onCloseRequested(handler: () => void): Promise<() => void> {
  return listenEvent(CLOSE_REQUESTED_EVENT, () => handler());
}
