#!/usr/bin/env python3
"""Lists the C++ functions and methods under src/ that the product cannot reach.

The product starts at its roots: `main` and whatever runs outside any function body (a
table of commands, the initialiser of a global), the bodies of constructors, destructors and
operators, and the listed ENTRY_POINTS and TEST_SEAMS. A function is reached when a reached
body names it: a call, a pointer taken to it, a name handed to a table or a callback; a
lambda's calls are its enclosing function's. The walk reads the product's files (src/, and
the build's own programs in tools/); tests are no root. So a function only tests call is
dead code kept alive by its tests, and fails; so does a pair that calls only each other, and
whatever only dead code calls, down the chain. Overloads are told apart by how many
arguments a call passes (a name not called there, a pointer taken, reaches them all;
overloads of one count are one). Read by name otherwise: a method is reached where any
reached code names it (a class's `start` and another's), so the check misses those and
never fails a used one. An override (`override`, `final`) is reached where its name is, as
a call through its base carries it; one whose name no code of ours calls is a library's to
call (a stream buffer's `overflow`), and a root. Left out of the list (never reported):
constructors, destructors, operators, `main`, overrides and the JSON library's conversion
hooks (`to_json`, `from_json`, found by argument-dependent lookup).

ENTRY_POINTS lists the functions something outside our code calls by a name no product file
spells (a loader, a library), and TEST_SEAMS the few inside the product that are there for
the tests on purpose, each with its reason; both are roots. Each other function not reached
is printed as "file:line: <name> is called by no product file", and each listed one that the
roots reach without its listing, or that is gone, as such; either fails the check.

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
    "src/platform/windows_zone_names.cpp:windows_zone_names": "the tests of both systems compare the whole table",
    "src/shell/secrets.cpp:unregister_secret": "the registry is the process's: a test takes its secrets off again, "
                                              "so they mask nothing of the next test run in that process",
    "src/account/api_key_crypto.cpp:decrypt_api_key": "the reader's side of the stored key: tests open the panel's output",
    "src/host/loopback_server.cpp:large_call_bytes": "the tests see the file-carrying calls' shared budget fill and empty",
    "src/host/loopback_server.cpp:event_stream_bytes": "the tests see what each event stream holds for a reader that stopped",
}


def all_tags(root, folders):
    """Each function definition and declaration ctags finds."""
    return list(cpp_tags("check-unused", root, folders, "fp", "+nKSe", langmap="+.h.inc"))


def left_out(tag):
    """Whether the check leaves the function out: `main`, the JSON hooks, constructors,
    destructors and operators (their bodies still call, as entry points do)."""
    name = tag["name"]
    return (name in IGNORED_NAMES or name.startswith(("operator", "~", "__anon"))
            or name == tag.get("scope", "").rsplit("::", 1)[-1])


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


class CallGraph:
    """Who calls whom, by overload: each mention of a function's name belongs to the innermost
    function whose body holds it, and leads to the overloads its argument count fits (all of
    them when it fits none, or the name is not called there). A mention outside every body
    (a table, an initialiser of a global) and one inside a body the check leaves out (a
    constructor, an operator, `main`) is where the product starts: a root."""

    def __init__(self, root, folders):
        tags = all_tags(root, folders)
        checked = [t for t in tags if not left_out(t)]
        self.by_name, self.overrides = declarations(checked, root)
        self.groups = {name: overloads(name_tags) for name, name_tags in self.by_name.items()}
        self.bodies = defaultdict(list)  # path -> [(first line, last line, node or None for a root)]
        for tag in tags:
            if tag["kind"] != "function" or tag["name"].startswith("__anon"):
                continue  # a lambda's body is its enclosing function's
            node = None
            if not left_out(tag):
                node = next((tag["name"], key) for key, group in self.groups[tag["name"]].items() if tag in group)
            self.bodies[tag["path"]].append((tag["line"], tag.get("end", tag["line"]), node))
        folders = [f for f in dict.fromkeys([*folders, "tools"]) if (root / f).is_dir()]
        self.source = Source(root, folders, set(self.by_name))
        self.calls, self.rooted = self.edges()

    def holder(self, path, line):
        """The node whose body holds `line` of `path` (the innermost body), or None."""
        inner = None
        for first, last, node in self.bodies.get(path, ()):
            if first <= line <= last and (inner is None or first >= inner[0]):
                inner = (first, node)
        return inner[1] if inner else None

    def edges(self):
        calls, rooted = defaultdict(set), set()
        for name, groups in self.groups.items():
            # The first mention on a declaration's line is the declaration itself.
            own = defaultdict(int)
            for tags in groups.values():
                for t in tags:
                    own[(t["path"], t["line"])] += 1
            for path, line, arguments in self.source.words.get(name, []):
                if own[(path, line)] > 0:
                    own[(path, line)] -= 1
                    continue
                fits = [r for r in groups if arguments is not None and r[0] <= arguments <= r[1]]
                targets = {(name, r) for r in (fits or groups)}
                caller = self.holder(path, line)
                if caller is None:
                    rooted |= targets
                else:
                    calls[caller] |= targets
        # An override is called through its base, by the name it shares; one whose name no
        # code of ours calls is called by a library (a stream buffer's `overflow`).
        named = {target for targets in calls.values() for target in targets} | rooted
        for name in self.overrides:
            rooted |= {(name, r) for r in self.groups[name] if (name, r) not in named}
        return calls, rooted

    def reached(self, roots):
        seen, todo = set(), list(roots)
        while todo:
            node = todo.pop()
            if node not in seen:
                seen.add(node)
                todo += self.calls.get(node, ())
        return seen

    def nodes(self):
        """Each checked function (overrides aside) by node, with its "path:name" key and line."""
        for name, groups in self.groups.items():
            if name in self.overrides:
                continue
            for key, group in groups.items():
                yield (name, key), first_place(group), first_tag(group)["line"]


def unused(root, folders, kept):
    """{"path:name": line} of each function the product's roots do not reach, and the keys of
    `kept` (functions to count as roots too, by "path:name") that need no listing: reached
    from the roots without it, or no function of that name in that file."""
    graph = CallGraph(root, folders)
    plain = graph.reached(graph.rooted)
    nodes = list(graph.nodes())
    listed_roots = {node for node, key, _ in nodes if key in kept}
    reached = graph.reached(graph.rooted | listed_roots)
    found = {key: line for node, key, line in nodes if node not in reached}
    listed_again = {key for node, key, _ in nodes if key in kept and node in plain}
    return found, listed_again | (set(kept) - {key for _, key, _ in nodes})


def first_tag(group):
    return sorted(group, key=lambda t: (t["kind"] != "function", t["path"], t["line"]))[0]


def first_place(group):
    tag = first_tag(group)
    return f'{tag["path"]}:{tag["name"]}'


def main():
    args = sys.argv[1:]
    root = ROOT
    if args[:1] == ["--root"]:
        root, args = Path(args[1]), args[2:]
    folders = args or ["src"]
    listed = {**ENTRY_POINTS, **TEST_SEAMS}
    found, needless = unused(root, folders, listed)
    problems = [f"{key.rsplit(':', 1)[0]}:{line}: {key.rsplit(':', 1)[1]} is called by no product file"
                for key, line in found.items() if key not in listed]
    problems += [f"{key}: is listed as unused but is called or gone; take it off the list"
                 for key in needless if (root / key.rsplit(":", 1)[0]).is_file()]
    for problem in sorted(problems):
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with unused C++ functions (tools/check-unused.py)", file=sys.stderr)
        return 1
    print("every C++ function is reached from the product's entry")
    return 0


if __name__ == "__main__":
    sys.exit(main())
