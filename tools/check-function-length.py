#!/usr/bin/env python3
"""Checks that no C++ function under src/ runs past 100 lines, so a body still reads on a
screen or two (the interface has the same rule, ui/scripts/check-function-length.mjs).

Counted: every function definition Universal Ctags finds (free functions, methods, those
defined in a class), from the line of its name to the line of its closing brace. TABLES
lists the functions that are a table of data (one row per line, no logic between the rows)
and may be longer. Each other function over the limit is printed as
"file:line: <name> has N lines (at most 100)" and the check fails.

Usage: tools/check-function-length.py [--root DIR] [folder ...]   (default: src of the checkout)
Needs Universal Ctags.
"""
import sys
from pathlib import Path

from cpp_tags import cpp_tags

ROOT = Path(__file__).resolve().parent.parent
LIMIT = 100
# Tables of data, by "file:name": each row one entry, nothing to split.
TABLES = {
    "src/host/bridge.cpp:register_functions",  # the host functions the page may call, one row each
}


def functions(root, folders):
    for tag in cpp_tags("check-function-length", root, folders, "f", "+nKe", langmap="+.h.inc"):
        if "end" in tag:
            yield tag


def main():
    args = sys.argv[1:]
    root = ROOT
    if args[:1] == ["--root"]:
        root, args = Path(args[1]), args[2:]
    problems = []
    for tag in functions(root, args or ["src"]):
        lines = tag["end"] - tag["line"] + 1
        if lines > LIMIT and f'{tag["path"]}:{tag["name"]}' not in TABLES:
            problems.append(f'{tag["path"]}:{tag["line"]}: {tag["name"]} has {lines} lines (at most {LIMIT})')
    for problem in sorted(problems):
        print(problem)
    if problems:
        return 1
    print(f"no C++ function runs past {LIMIT} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
