// A stand-in for the host's injected interface: commands answered by handlers, calls
// recorded, events emitted by the test.
import type { HostEvent } from "../lib/hostBridge/hostBridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface MockHost {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  callsOf: (cmd: string) => Array<Record<string, unknown>>;
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
}

export function installMockHost(handlers: Record<string, Handler> = {}): MockHost {
  const calls: MockHost["calls"] = [];
  const listeners = new Map<string, Set<(e: HostEvent) => void>>();
  window.__KESTRUN_HOST__ = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (handler) return handler(args);
      if (cmd === "append_debug_log") return null;
      throw `Command ${cmd} not found`;
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => void listeners.get(event)?.delete(handler);
    },
  };
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h({ event, payload })),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
}
