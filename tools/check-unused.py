#!/usr/bin/env python3
"""Lists the C++ functions and methods under src/ that no product file calls.

A function is used when its name appears in a product file (src/, and the build's own
programs in tools/) anywhere but where it is declared or defined and inside its own body: a
call, a pointer taken to it, a name handed to a table or a callback. A function only tests
call is dead code kept alive by its tests, and fails too; so does one that only dead
functions call, down the chain. Overloads are told apart by how many arguments a call
passes (a name not called there, a pointer taken, uses them all; overloads of one count are
one). Read by name otherwise: a method counts as used where any code names it (a class's
`start` and another's), so the check misses those and never fails a used one. Left out:
constructors, destructors, operators, lambdas, `main`, the JSON library's conversion hooks
(`to_json`, `from_json`, found by argument-dependent lookup), and methods declared
`override` or `final` (called through their base, whose name the calls carry).

ENTRY_POINTS lists the functions something outside our code calls by a name no product file
spells (a loader, a library), and TEST_SEAMS the few that are there for the tests on
purpose, each with its reason; what they call counts as called. Each other unused function is printed as "file:line: <name> is called by no product file",
each listed one that is called again or gone as such, and the check fails.

Usage: tools/check-unused.py [--root DIR] [folder ...]   (default: src of the checkout)
Needs Universal Ctags.
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

from cpp_source import blank_comments
from cpp_tags import cpp_tags

ROOT = Path(__file__).resolve().parent.parent
SUFFIXES = {".cpp", ".h", ".inc"}
IGNORED_NAMES = {"main", "to_json", "from_json"}
WORD = re.compile(r"\b[A-Za-z_]\w*\b")
OVERRIDE = re.compile(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override|final)\b")

# Called from outside by a name no product file spells, by "file:name".
ENTRY_POINTS = {
    "src/host/desktop_window_gtk.cpp:kestrun_window_module_open": "looked up by name in the loaded window module",
    "src/platform/io_module_entry_linux.cpp:kestrun_io_module_open": "looked up by name in the loaded io module",
    "src/account/panel_config.cpp:start_object": "an event of nlohmann's SAX parser, which calls it by name",
    "src/account/panel_config.cpp:end_object": "an event of nlohmann's SAX parser, which calls it by name",
    "src/base/json_limits.h:start_array": "an event of nlohmann's SAX parser, which calls it by name",
    "src/base/json_limits.h:end_array": "an event of nlohmann's SAX parser, which calls it by name",
    "src/base/json_limits.h:parse_error": "an event of nlohmann's SAX parser, which calls it by name",
}
# Kept for the tests on purpose, by "file:name".
TEST_SEAMS = {
    "src/gateway/timings.cpp:set_gateway_timings": "the tests shorten the gateway's waits",
    "src/config/channels/gateway_cli.cpp:set_gateway_cli_limits": "the tests shorten the gateway CLI's limits",
    "src/sandbox/qemu/layout.cpp:set_qemu_source": "the tests choose the machine's image source",
    "src/gateway/start_cancel.cpp:starts_under_way": "the tests wait for a start to be registered",
    "src/platform/files.cpp:bytes_read_on_this_thread": "the tests see what a read cost",
    "src/platform/task_pool.cpp:thread_count": "the tests see the pool grow and shrink",
    "src/platform/task_pool.h:target_workers": "the tests see the pool grow and shrink",
    "src/platform/windows/system_windows.cpp:running_under_wine": "the Windows tests skip what Wine lacks",
    "src/platform/windows_zone_names.cpp:windows_zone_names": "the tests of both systems compare the whole table",
    "src/platform/loopback_listener_linux.cpp:receive": "the loopback listener is the tests' and helpers' peer",
    "src/platform/loopback_listener_linux.cpp:finish_sending": "the loopback listener is the tests' and helpers' peer",
    "src/shell/secrets.cpp:unregister_secret": "the registry is the process's: a test takes its secrets off again, "
                                              "so they mask nothing of the next test run in that process",
    "src/account/api_key_crypto.cpp:decrypt_api_key": "the reader's side of the stored key: tests open the panel's output",
    "src/host/loopback_server.cpp:large_call_bytes": "the tests see the file-carrying calls' shared budget fill and empty",
}


def definitions(root, folders):
    """Each function definition and declaration ctags finds, without the ones left out."""
    for tag in cpp_tags("check-unused", root, folders, "fp", "+nKSe", langmap="+.h.inc"):
        name = tag["name"]
        if name in IGNORED_NAMES or name.startswith(("operator", "~", "__anon")):
            continue
        if name == tag.get("scope", "").rsplit("::", 1)[-1]:
            continue  # a constructor
        yield tag


def parameter_range(signature):
    """(fewest, most) arguments a declaration takes, from ctags' signature "(int a, int b = 2)"."""
    inside = (signature or "()").strip()[1:-1].strip()
    if inside in ("", "void"):
        return 0, 0
    parts = split_arguments(inside)
    if parts[-1].strip() == "..." or parts[-1].rstrip().endswith("..."):
        return len(parts) - 1, 10**6
    return sum("=" not in part for part in parts), len(parts)


def split_arguments(text):
    """`text` split at its top-level commas (parentheses, brackets and braces nest)."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    return parts + [text[start:]]


def argument_count(bare, offset):
    """How many arguments the call whose name ends at `offset` passes, or None when the name
    is not called there (a pointer taken, a name handed on)."""
    m = re.compile(r"\s*(?:<[^<>;(){}]*>\s*)?\(").match(bare, offset)
    if not m:
        return None
    depth, i = 0, m.end() - 1
    while i < len(bare):
        depth += {"(": 1, ")": -1}.get(bare[i], 0)
        if depth == 0:
            inside = bare[m.end():i].strip()
            return len(split_arguments(inside)) if inside else 0
        i += 1
    return None


class Source:
    """The product's code as words: where each name appears, and how many arguments each call
    of it passes."""

    def __init__(self, root, folders, names):
        self.names = names
        self.words = defaultdict(list)  # name -> [(path, line, arguments or None)]
        for folder in folders:
            for path in sorted((root / folder).rglob("*")):
                if path.suffix in SUFFIXES and path.is_file():
                    self.read(root, path)

    def read(self, root, path):
        relative = path.relative_to(root).as_posix()
        _, bare = blank_comments(path.read_text(encoding="utf-8", errors="replace"))
        line = 1
        last = 0
        for m in WORD.finditer(bare):
            if m.group(0) not in self.names:
                continue
            line += bare.count("\n", last, m.start())
            last = m.start()
            self.words[m.group(0)].append((relative, line, argument_count(bare, m.end())))


def declarations(tags, root):
    """The tags of each name (declarations and definitions), and the names that override."""
    by_name = defaultdict(list)
    overrides = set()
    texts = {}
    for tag in tags:
        by_name[tag["name"]].append(tag)
        if tag["path"] not in texts:
            texts[tag["path"]] = (root / tag["path"]).read_text(encoding="utf-8", errors="replace").split("\n")
        head = "\n".join(texts[tag["path"]][tag["line"] - 1:tag["line"] + 3])
        if OVERRIDE.search(re.split(r"[{;]", head, maxsplit=1)[0]):
            overrides.add(tag["name"])
    return by_name, overrides


def overloads(name_tags):
    """One entry per overload: (fewest, most arguments) -> its tags. A declaration and its
    definition take as many parameters (the defaults written in one of them); overloads of
    one count are one here."""
    by_most = defaultdict(list)
    for tag in name_tags:
        by_most[parameter_range(tag.get("signature"))[1]].append(tag)
    return {(min(parameter_range(t.get("signature"))[0] for t in tags), most): tags
            for most, tags in by_most.items()}


def unused(root, folders, kept):
    """{"path:name": line} of each function no product code calls. A call inside the body of
    a function found unused does not count either (unless `kept` lists it), until nothing
    more is found. Callers are read in `folders` and in tools/ (the build's own programs)."""
    by_name, overrides = declarations(list(definitions(root, folders)), root)
    source = Source(root, [f for f in dict.fromkeys([*folders, "tools"]) if (root / f).is_dir()], set(by_name))
    found, seen, dead_bodies = {}, set(), []
    while True:
        more = False
        for name, name_tags in by_name.items():
            if name in overrides:
                continue
            groups = overloads(name_tags)
            for (fewest, most), group in groups.items():
                if (name, most) in seen or called(name, group, groups, fewest, most, source, dead_bodies):
                    continue
                seen.add((name, most))
                key = first_place(group)
                found.setdefault(key, first_tag(group)["line"])
                if key not in kept:
                    dead_bodies += [(t["path"], t["line"], t.get("end", t["line"])) for t in group
                                    if t["kind"] == "function"]
                more = True
        if not more:
            return found


def first_tag(group):
    return sorted(group, key=lambda t: (t["kind"] != "function", t["path"], t["line"]))[0]


def first_place(group):
    tag = first_tag(group)
    return f'{tag["path"]}:{tag["name"]}'


def called(name, group, groups, fewest, most, source, dead_bodies):
    # The first mention on a declaration's line is the declaration; a one-line body after it
    # may call another overload.
    own = defaultdict(int)
    for tags in groups.values():
        for t in tags:
            own[(t["path"], t["line"])] += 1
    bodies = [(t["path"], t["line"], t.get("end", t["line"])) for t in group if t["kind"] == "function"]
    for path, line, arguments in source.words.get(name, []):
        if own[(path, line)] > 0:
            own[(path, line)] -= 1
            continue
        if any(p == path and a <= line <= b for p, a, b in dead_bodies) or any(
                p == path and a < line <= b for p, a, b in bodies):
            continue
        # A call whose argument count fits no overload, or a name not called, uses them all.
        fits = [r for r in groups if arguments is not None and r[0] <= arguments <= r[1]]
        if not fits or (fewest, most) in fits:
            return True
    return False


def main():
    args = sys.argv[1:]
    root = ROOT
    if args[:1] == ["--root"]:
        root, args = Path(args[1]), args[2:]
    folders = args or ["src"]
    found = unused(root, folders, {**ENTRY_POINTS, **TEST_SEAMS})
    listed = {**ENTRY_POINTS, **TEST_SEAMS}
    problems = [f"{key.rsplit(':', 1)[0]}:{line}: {key.rsplit(':', 1)[1]} is called by no product file"
                for key, line in found.items() if key not in listed]
    problems += [f"{key}: is listed as unused but is called or gone; take it off the list"
                 for key in listed if key not in found and (root / key.rsplit(":", 1)[0]).is_file()]
    for problem in sorted(problems):
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with unused C++ functions (tools/check-unused.py)", file=sys.stderr)
        return 1
    print("every C++ function is called by a product file")
    return 0


if __name__ == "__main__":
    sys.exit(main())
