#!/usr/bin/env python3
"""Checks that every include between the folders of src/ goes down the floors, and that
JSON is read through base/ only.

The floors are read from the first line of src/README.md that starts with "Floors:",
bottom first, separated by "→"; areas on one floor are separated by commas and may not
include each other. A file in src/<area>/ may include "<area>/..." and "<lower>/...";
src/main.cpp, the entry, sits above the top floor. Each include against the order is printed as
"file:line: <area> may not include <other>/..." and the check fails.

JSON text is read with the depth limit of base/json_limits.h: a call of nlohmann's own
reader (`json::parse`, `ordered_json::parse`, `nlohmann::json::parse`) outside base/ is
printed as "file:line: a raw json::parse ..." and fails the check too.

    tools/check-layers.py [source root, default: src/ beside this script]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
RAW_PARSE = re.compile(r'\bjson::parse\b|_json::parse\b')
JSON_FLOOR = "base"


def read_floors(readme):
    for line in readme.read_text(encoding="utf-8").splitlines():
        if line.startswith("Floors:"):
            floors = [f.strip().strip("`") for f in line[len("Floors:"):].split("→")]
            order = {}
            for level, floor in enumerate(floors):
                for area in floor.split(","):
                    area = area.strip().strip("`").rstrip(".")
                    if area:
                        order[area] = level
            return order, len(floors) - 1
    raise SystemExit(f"{readme}: no line starting with 'Floors:'")


def area_of(src, path):
    parts = path.relative_to(src).parts
    return parts[0] if len(parts) > 1 else None


def check(src):
    order, top = read_floors(src / "README.md")
    problems = []
    for path in sorted(src.rglob("*")):
        shown = path.relative_to(src.parent)
        if path.suffix not in (".h", ".cpp", ".hpp", ".inc") or not path.is_file():
            continue
        area = area_of(src, path)
        if area is None:
            level = top + 1  # the entry point sits above everything
        elif area in order:
            level = order[area]
        else:
            problems.append(f"{shown}:1: the folder {area}/ is on no floor of {src.name}/README.md")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            if area != JSON_FLOOR and RAW_PARSE.search(code):
                problems.append(f"{shown}:{number}: a raw json::parse outside {JSON_FLOOR}/: read JSON with "
                                f"parse_json_limited ({JSON_FLOOR}/json_limits.h)")
            m = INCLUDE.match(line)
            if not m:
                continue
            other = m.group(1)
            if other == area or other not in order and not (src / other).is_dir():
                continue  # its own folder, or not one of ours (a system or library header)
            if other not in order:
                problems.append(f"{shown}:{number}: {other}/ is on no floor")
            elif order[other] >= level:
                what = "the entry point" if area is None else area
                problems.append(f"{shown}:{number}: {what} may not include {other}/ ({line.strip()})")
    return problems


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): includes against the floors of {root.name}/README.md, raw JSON reads",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
