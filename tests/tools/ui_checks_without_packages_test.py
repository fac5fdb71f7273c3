#!/usr/bin/env python3
"""The interface's code checks on a checkout whose interface packages are not installed yet
(a fresh clone before `npm ci` in ui/): each of the four that read the sources with
TypeScript says what to install and exits 2, instead of failing on a missing module. The
checks are copied with ui/package.json into a scratch ui/ folder that has no node_modules."""
import os
import pathlib
import shutil
import subprocess
import sys

from planted import scratch_folder

UI = pathlib.Path(__file__).resolve().parents[2] / "ui"
CHECKS = ["check-layers.mjs", "check-function-length.mjs", "check-unused-exports.mjs", "check-same-bodies.mjs"]
SAYS = "the interface's packages are missing (no typescript in ui/node_modules); install them first: (cd ui && npm ci)"


def main():
    with scratch_folder() as scratch:
        ui = pathlib.Path(scratch) / "ui"
        shutil.copytree(UI / "scripts", ui / "scripts")
        shutil.copy(UI / "package.json", ui / "package.json")
        (ui / "src").mkdir()
        (ui / "src" / "main.ts").write_text("export const one = 1;\n")
        env = {key: value for key, value in os.environ.items() if key != "NODE_PATH"}
        env["HOME"] = scratch  # no typescript of the user's (~/.node_modules) either
        found = subprocess.run(["node", "-e", "require.resolve('typescript')"], cwd=ui, env=env, capture_output=True)
        if found.returncode == 0:
            print("skipped: this machine's node finds a typescript outside ui/ (a global folder)")
            return 0
        failures = 0
        for check in CHECKS:
            done = subprocess.run(["node", str(ui / "scripts" / check)], cwd=scratch, env=env, capture_output=True,
                                  text=True)
            if done.returncode != 2 or done.stderr.strip() != f"{check}: {SAYS}":
                failures += 1
                print(f"FAIL {check}: exit {done.returncode}, standard error:\n{done.stderr}")
    if failures:
        return 1
    print(f"{len(CHECKS)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
