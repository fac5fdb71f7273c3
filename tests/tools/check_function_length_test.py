#!/usr/bin/env python3
"""The C++ length check on scratch trees: functions of 100 lines and a listed table pass; a
free function, a method and a function defined in its class past 100 lines fail, each named
with file and line."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-function-length.py"


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "src", tree)
        done = subprocess.run([sys.executable, str(CHECK), "--root", scratch], capture_output=True, text=True)
        return done.returncode, [line.strip() for line in done.stdout.splitlines() if line.strip()]


def body(lines):
    """A function's inside that makes it `lines` long with its first and last line."""
    return "".join(f"    x += {i};\n" for i in range(lines - 2))


GOOD = {
    "alpha/a.cpp": "int short_one(int x) {\n" + body(100) + "    return x; }\n",
    "host/bridge.cpp": "void Bridge::register_functions() {\n" + body(150) + "}\n",
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, ["no C++ function runs past 100 lines"]),
    ({"beta/b.cpp": "namespace k {\n\nint long_one(int x,\n             int y) {\n" + body(100) + "}\n}\n",
      "beta/c.cpp": "void Thing::run() {\n" + body(120) + "}\n",
      "beta/d.h": "class Inline {\n    void go() {\n" + body(102) + "    }\n};\n"}, 1,
     ["src/beta/b.cpp:3: long_one has 101 lines (at most 100)",
      "src/beta/c.cpp:1: run has 120 lines (at most 100)",
      "src/beta/d.h:2: go has 102 lines (at most 100)"]),
]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
