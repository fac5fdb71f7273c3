// The notices that say how to reach the running panel (panelGone.tsx, panelReach.tsx) name
// what its terminal shows and what to type there, as the panel prints it: its ready line
// "ui-server: http://127.0.0.1:PORT/#key=KEY" (src/host/loopback_server.cpp) and the command
// that starts it. The translated text holds placeholders for them; each is set in left to
// right, whatever the language's direction.
import type { ReactNode } from "react";
import { fillIsolated, Literal } from "../../i18n";

const TERMINAL_WORDS: Record<string, string> = {
  lineStart: "ui-server:",
  keyMark: "#key=",
  serveCommand: "kestrun-panel --serve-ui",
};

const LITERALS = Object.fromEntries(Object.entries(TERMINAL_WORDS).map(([name, word]) => [name, <Literal>{word}</Literal>]));

export function panelAddressText(text: string): ReactNode {
  return fillIsolated(text, LITERALS);
}
