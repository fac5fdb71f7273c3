// The page's side of the command bridge. Inside the desktop host (or its loopback
// transport) the host injects a global object before any page script runs; its presence
// is how the page knows it runs inside the host.
import type { CommandArgsParam, CommandName, CommandResult } from "./commandMap";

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

// Runs `inside` in the desktop host. Outside it nothing is called and the answer is the
// fallback: a value, or a function giving it (which may change state or throw, a throw
// becoming the rejection).
export function desktopOnly<A extends unknown[], R, F>(
  fallback: F | (() => F),
  inside: (...args: A) => Promise<R>,
): (...args: A) => Promise<R | F> {
  return async (...args) => {
    if (isDesktopHost()) return inside(...args);
    return typeof fallback === "function" ? (fallback as () => F)() : fallback;
  };
}

// Calls a native command by its name in the command map, with its arguments. Undefined
// members are dropped; a failure rejects with the command's plain error text. Outside the
// host nothing is sent and the answer is undefined.
export async function invokeCommand<K extends CommandName>(
  cmd: K,
  ...rest: CommandArgsParam<K>
): Promise<CommandResult<K> | undefined> {
  const h = host();
  if (!h) return undefined;
  const args = ((rest as unknown[])[0] ?? {}) as Record<string, unknown>;
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) clean[key] = value;
  }
  try {
    return (await h.invoke(cmd, clean)) as CommandResult<K>;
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
