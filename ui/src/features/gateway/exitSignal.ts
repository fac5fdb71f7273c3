// How a gateway ended by a signal is named: its number with the usual name on Linux
// ("9 (SIGKILL)"), or the number alone for one without a common name.
const SIGNAL_NAMES: Record<number, string> = {
  1: "SIGHUP",
  2: "SIGINT",
  3: "SIGQUIT",
  4: "SIGILL",
  5: "SIGTRAP",
  6: "SIGABRT",
  7: "SIGBUS",
  8: "SIGFPE",
  9: "SIGKILL",
  10: "SIGUSR1",
  11: "SIGSEGV",
  12: "SIGUSR2",
  13: "SIGPIPE",
  14: "SIGALRM",
  15: "SIGTERM",
};

export function signalLabel(signal: number): string {
  const name = SIGNAL_NAMES[signal];
  return name ? `${signal} (${name})` : String(signal);
}
