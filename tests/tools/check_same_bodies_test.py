#!/usr/bin/env python3
"""The interface's copy check on scratch trees: short bodies shared by many, bodies that
differ and copies inside tests pass; one body written twice fails, whatever the names
(another name, or its own in another module), the form (a declaration, an arrow given to a
variable or a property), the comments, the spacing and the parameters' names, naming every
place. A listed copy passes; once merged it must leave the list."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "ui" / "scripts" / "check-same-bodies.mjs"

ERROR_TEXT = "function errorText(error: unknown): string {\n  return error instanceof Error ? error.message : String(error);\n}\n"
SEND = "(type: string, fields: object) => run.socket?.send(type, fields) ?? false"

GOOD = {
    "lib/errors.ts": "export " + ERROR_TEXT + "export const same = (a: number) => a + 1;\n",
    "lib/other.ts": "export const again = (b: number) => b + 1;\n"
                    "export function count(items: string[]) { let n = 0; for (const i of items) n += i.length; return n; }\n",
    "lib/errors.test.ts": ERROR_TEXT.replace("errorText", "copyInATest"),
    "features/messageBridge/useMessageBridge.ts": f"export const deps = {{ sendFrame: {SEND} }};\n",
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"gateway/slice.ts": "// The error's text.\nconst reasonOf = (e: unknown) =>\n"
                          "  e instanceof Error\n    ? e.message   // its own words\n    : String(e);\n"
                          "export const x = reasonOf;\n",
      "i18n/store.ts": "const hooks = { textOf(err: unknown) { return err instanceof Error ? err.message : String(err); } };\n"
                       "export const y = hooks;\n",
      "features/sum.ts": "export function total(list: string[]) { let n = 0; for (const i of list) n += i.length; return n; }\n",
      "features/count.ts": "export function count(values: string[]) {\n  let n = 0;\n  for (const i of values) n += i.length;\n"
                           "  return n;\n}\n"}, 1,
     ["count, total have one body", "src/features/count.ts:1", "src/features/sum.ts:1", "src/lib/other.ts:2",
      "errorText, reasonOf, textOf have one body", "src/gateway/slice.ts:2", "src/i18n/store.ts:1", "src/lib/errors.ts:1"]),
    ({"features/messageBridge/bridge.ts": f"export const other = {{ sendFrame: {SEND} }};\n"}, 1,
     ["sendFrame have one body", "src/features/messageBridge/bridge.ts:1",
      "src/features/messageBridge/useMessageBridge.ts:1"]),
]


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "src", tree)
        done = subprocess.run(["node", str(CHECK), "src"], cwd=scratch, capture_output=True, text=True)
        lines = [line.strip() for line in done.stderr.splitlines() if line.strip() and "interface bodies" not in line]
        return done.returncode, lines


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
