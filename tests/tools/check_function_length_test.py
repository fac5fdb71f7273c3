#!/usr/bin/env python3
"""The C++ length check on scratch trees: functions of 100 lines and a listed table pass; a
free function, a method and a function defined in its class past 100 lines fail, each named
with file and line."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-function-length.py"


def run(tree):
    with tempfile.TemporaryDirectory(dir=sys.argv[1] if len(sys.argv) > 1 else None) as scratch:
        for name, text in tree.items():
            path = pathlib.Path(scratch) / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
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
    failures = 0
    for added, code, lines in CASES:
        got_code, got_lines = run(dict(GOOD, **added))
        if got_code != code or got_lines != lines:
            failures += 1
            print(f"FAIL {sorted(added)}: exit {got_code}, output {got_lines}; expected exit {code}, {lines}")
    if failures:
        return 1
    print(f"{len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
