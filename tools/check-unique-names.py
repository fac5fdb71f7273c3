#!/usr/bin/env python3
"""Lists the free functions defined in more than one file under src/.

Every function of the tree has a name of its own, so a name read in a log, a stack or a
search leads to one body. Methods are left out (two classes may both have `start`), so
are overloads within one file, `main`, and a facility's implementations for the other
operating systems (`files_linux.cpp` and `files_windows.cpp` are one place).

Usage: tools/check-unique-names.py [folder ...]   (default: src)
Exit status 1 when a name is defined in more than one place. Needs Universal Ctags.
"""
import json
import re
import shutil
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The systems of CMake's KESTRUN_PLATFORM: <facility>_<system>.cpp are one facility.
PLATFORM_SUFFIX = re.compile(r"_(linux|windows)(\.(?:cpp|h))$")
MEMBER_SCOPES = {"class", "struct", "union"}
IGNORED_NAMES = {"main"}


def function_definitions(folders):
    ctags = shutil.which("ctags")
    if ctags is None:
        sys.exit("check-unique-names: Universal Ctags (ctags) is needed")
    command = [ctags, "--languages=C++", "--langmap=C++:+.h", "--kinds-C++=f", "--fields=+nKSZp",
               "--extras=-q", "--output-format=json", "-o", "-", "-R", *folders]
    output = subprocess.run(command, cwd=ROOT, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") != "function":
            continue
        if tag.get("scopeKind") in MEMBER_SCOPES:
            continue
        if tag["name"] in IGNORED_NAMES or tag["name"].startswith("operator"):
            continue
        yield tag


def main():
    folders = sys.argv[1:] or ["src"]
    places = defaultdict(lambda: defaultdict(list))  # name -> place -> [path:line]
    for tag in function_definitions(folders):
        place = PLATFORM_SUFFIX.sub(r"_<platform>\2", tag["path"])
        places[tag["name"]][place].append(f'{tag["path"]}:{tag["line"]}')
    duplicates = {name: where for name, where in places.items() if len(where) > 1}
    for name in sorted(duplicates):
        print(name)
        for place in sorted(duplicates[name]):
            for location in duplicates[name][place]:
                print(f"    {location}")
    if duplicates:
        sys.stdout.flush()
        print(f"{len(duplicates)} function names are defined in more than one place", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
