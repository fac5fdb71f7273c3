// The page's side of the command bridge. Inside the desktop host (or its loopback
// transport) the host injects a global object before any page script runs; its presence
// is how the page knows it runs inside the host.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface HostObject {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __KESTRUN_HOST__?: HostObject;
  }
}

function host(): HostObject | undefined {
  return typeof window === "undefined" ? undefined : window.__KESTRUN_HOST__;
}

export function isDesktopHost(): boolean {
  return host() !== undefined;
}

// Calls a native command. Undefined members are dropped; a failure rejects with the
// command's plain error text. Outside the host nothing is sent and the answer is undefined.
export async function invokeCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T | undefined> {
  const h = host();
  if (!h) return undefined;
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) clean[key] = value;
  }
  try {
    return (await h.invoke(cmd, clean)) as T;
  } catch (error) {
    throw typeof error === "string" ? error : String((error as Error)?.message ?? error);
  }
}

// Listens for a native event; the answer stops listening. Outside the host it does nothing.
export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: { payload: T }) => void,
): Promise<() => void> {
  const h = host();
  if (!h) return () => {};
  return h.listen(event, (e) => handler({ payload: e.payload as T }));
}
