#!/usr/bin/env python3
"""The interface's length check (ui/scripts/check-function-length.mjs) on scratch trees: a
function of 100 lines passes, and so do longer ones in tests and their helpers. A function
declaration, an arrow given to a name and a method of 101 lines fail, each named with file
and line."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "ui" / "scripts" / "check-function-length.mjs"


def function(head, lines):
    """A function whose text starts with `head` (ending in "{") and spans `lines` lines."""
    return head + "\n" + "  count += 1;\n" * (lines - 2) + "}\n"


GOOD = {
    "lib/short.ts": "let count = 0;\n" + function("export function short() {", 100),
    "lib/short.test.ts": "let count = 0;\n" + function("function longInATest() {", 150),
    "test/helpers.ts": "let count = 0;\n" + function("export function longHelper() {", 150),
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"features/long.ts": "let count = 0;\n" + function("export function declared() {", 101)
                          + function("export const arrow = () => {", 101)
                          + "export class Holder {\n" + function("  method() {", 101) + "}\n"}, 1,
     ["src/features/long.ts:2: declared has 101 lines (at most 100)",
      "src/features/long.ts:103: arrow has 101 lines (at most 100)",
      "src/features/long.ts:205: method has 101 lines (at most 100)"]),
]


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "src", tree)
        done = subprocess.run(["node", str(CHECK), "src"], cwd=scratch, capture_output=True, text=True)
        return done.returncode, [line.strip() for line in done.stderr.splitlines() if line.strip()]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
