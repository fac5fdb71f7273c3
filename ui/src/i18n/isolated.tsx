// A translated sentence with names and reasons from elsewhere set into it. Each value is a
// direction isolate (<bdi>), so an English reason or a file name inside an Arabic sentence
// keeps its own order and does not reorder the words around it.
import { Fragment, isValidElement, type ReactNode } from "react";

export function fillIsolated(text: string, values: Record<string, ReactNode>): ReactNode {
  const parts = text.split(/\{(\w+)\}/g);
  return parts.map((part, index) => {
    if (index % 2 === 0) return part ? <Fragment key={index}>{part}</Fragment> : null;
    if (!Object.prototype.hasOwnProperty.call(values, part)) return <Fragment key={index}>{`{${part}}`}</Fragment>;
    const value = values[part];
    if (isValidElement(value) && value.type === Literal) return <Fragment key={index}>{value}</Fragment>;
    return <bdi key={index}>{value}</bdi>;
  });
}

// A value shown on its own beside translated text (a reason after "Error:", say).
export function Isolated({ children }: { children: ReactNode }) {
  return <bdi>{children}</bdi>;
}

// What the user finds in a terminal or types there (a command, the start of a line, the mark
// before a key) as the terminal prints it: left to right in every language, whatever its
// first letter, so "ui-server:" keeps its colon at its end in an Arabic sentence. The
// direction is the element's: a copy of it is the plain text, with no invisible marks.
export function Literal({ children }: { children: string }) {
  return <bdi dir="ltr">{children}</bdi>;
}
