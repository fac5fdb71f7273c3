#!/usr/bin/env python3
"""A test that cannot set up fails CI: a planted test program (tests/tools/planted_setup/),
run as the panel's tests run (its main, gtest_discover_tests), in three builds. A passing test
and a skip that says why pass, the skip listed with its reason; a suite whose set-up fails
(gtest reports its tests as skipped) fails CTest; so does a skip that says nothing."""
import pathlib
import re
import subprocess
import sys
import tempfile

PROJECT = pathlib.Path(__file__).resolve().parent / "planted_setup"

# (build, expected CTest exit code, expected verdicts per test)
CASES = [
    ("GOOD", 0, {"Planted.Passes": "Passed", "Planted.SkipsSayingWhy": "Skipped"}),
    ("SETUP_FAILS", 8, {"Planted.Passes": "Passed", "Planted.SkipsSayingWhy": "Skipped",
                        "PlantedSetUp.NeedsTheFixture": "Failed"}),
    ("SILENT_SKIP", 8, {"Planted.Passes": "Passed", "Planted.SkipsSayingWhy": "Skipped",
                        "Planted.SkipsSilently": "Failed"}),
]
VERDICT = re.compile(r"Test\s+#\d+: (\S+) \.+\**\s*(Passed|Failed|\*\*\*Failed|\*\*\*Skipped|Skipped|Not Run)")


def run(build, scratch):
    folder = pathlib.Path(scratch) / build
    subprocess.run(["cmake", "-S", str(PROJECT), "-B", str(folder), f"-DPLANTED={build}"], check=True,
                   capture_output=True, text=True)
    subprocess.run(["cmake", "--build", str(folder)], check=True, capture_output=True, text=True)
    done = subprocess.run(["ctest", "--test-dir", str(folder)], capture_output=True, text=True)
    verdicts = {m.group(1): m.group(2).strip("*") for m in VERDICT.finditer(done.stdout)}
    log = (folder / "Testing" / "Temporary" / "LastTest.log").read_text(errors="replace")
    return done.returncode, verdicts, done.stdout, log


def main():
    failures = 0
    with tempfile.TemporaryDirectory(dir=sys.argv[1] if len(sys.argv) > 1 else None) as scratch:
        for build, code, expected in CASES:
            got_code, verdicts, out, log = run(build, scratch)
            # Each test runs in its own process: the skip that says why is listed in every build.
            listed = "kestrun-test-skipped: Planted.SkipsSayingWhy: no such device here" in log
            if got_code != code or verdicts != expected or not listed:
                failures += 1
                print(f"FAIL {build}: ctest exit {got_code}, {verdicts}, reason listed: {listed}; "
                      f"expected exit {code}, {expected}\n{out}")
    if failures:
        return 1
    print(f"{len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
