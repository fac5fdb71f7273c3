// A translated sentence with names and reasons from elsewhere set into it. Each value is a
// direction isolate (<bdi>), so an English reason or a file name inside an Arabic sentence
// keeps its own order and does not reorder the words around it.
import { Fragment, type ReactNode } from "react";

export function fillIsolated(text: string, values: Record<string, ReactNode>): ReactNode {
  const parts = text.split(/\{(\w+)\}/g);
  return parts.map((part, index) => {
    if (index % 2 === 0) return part ? <Fragment key={index}>{part}</Fragment> : null;
    if (!Object.prototype.hasOwnProperty.call(values, part)) return <Fragment key={index}>{`{${part}}`}</Fragment>;
    return <bdi key={index}>{values[part]}</bdi>;
  });
}

// A value shown on its own beside translated text (a reason after "Error:", say).
export function Isolated({ children }: { children: ReactNode }) {
  return <bdi>{children}</bdi>;
}
