#!/usr/bin/env python3
"""The layer check on scratch trees: a clean tree passes; an include against the floors,
one between areas of the same floor, a folder on no floor and nlohmann's own JSON reader
outside base/ fail, naming file and line."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-layers.py"


def run(tree):
    with tempfile.TemporaryDirectory(dir=sys.argv[1] if len(sys.argv) > 1 else None) as scratch:
        src = pathlib.Path(scratch) / "src"
        for name, text in tree.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)
        return done.returncode, done.stdout


README = "# Source\n\nFloors: base → platform → shell → alpha, beta → app\n"
GOOD = {
    "README.md": README,
    "base/outcome.h": "#pragma once\n#include <string>\n",
    "platform/files.h": '#pragma once\n#include "base/outcome.h"\n#include <nlohmann/json.hpp>\n',
    "alpha/a.cpp": '#include "alpha/a.h"\n#include "platform/files.h"\n#include "shell/x.h"\n',
    "app/commands.cpp": '#include "alpha/a.h"\n#include "beta/b.h"\n',
    "main.cpp": '#include "app/commands.h"\n',
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"platform/files.cpp": '#include "base/outcome.h"\n\n#include "shell/logs.h"\n'}, 1,
     ['src/platform/files.cpp:3: platform may not include shell/ (#include "shell/logs.h")']),
    ({"alpha/a.h": '#pragma once\n#  include "beta/b.h"\n'}, 1,
     ['src/alpha/a.h:2: alpha may not include beta/ (#  include "beta/b.h")']),
    ({"shell/deep/x.cpp": '#include "app/commands.h"\n'}, 1,
     ['src/shell/deep/x.cpp:1: shell may not include app/ (#include "app/commands.h")']),
    ({"gamma/g.cpp": '#include "base/outcome.h"\n'}, 1,
     ["src/gamma/g.cpp:1: the folder gamma/ is on no floor of src/README.md"]),
    ({"base/json_limits.h": "auto v = J::parse(t);\nauto w = json::parse(t);\n",
      "alpha/j.cpp": "// not json::parse, but parse_json_limited\nauto r = parse_json_limited(t);\n"}, 0, []),
    ({"alpha/j.cpp": "auto a = json::parse(t, nullptr, false);\nauto b = nlohmann::json::parse(t);\n"
                     "auto c = ordered_json::parse(t); // the depth limit\n",
      "main.cpp": "auto d = nlohmann::ordered_json::parse(t);\n"}, 1,
     [f"src/{f}: a raw json::parse outside base/: read JSON with parse_json_limited (base/json_limits.h)"
      for f in ("alpha/j.cpp:1", "alpha/j.cpp:2", "alpha/j.cpp:3", "main.cpp:1")]),
]


def main():
    failures = 0
    for added, code, lines in CASES:
        tree = dict(GOOD, **added)
        got_code, out = run(tree)
        got_lines = [l for l in out.splitlines() if l]
        if got_code != code or got_lines != lines:
            failures += 1
            print(f"FAIL {sorted(added)}: exit {got_code}, output:\n{out}expected exit {code}:\n" + "\n".join(lines))
    if failures:
        return 1
    print(f"{len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
