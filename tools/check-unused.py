#!/usr/bin/env python3
"""Lists the C++ functions and methods under src/ that the product cannot reach.

The product starts at its roots: `main` and whatever runs outside any function body (the
initialiser of a global that calls our code, a `static_assert`), and the listed
ENTRY_POINTS and TEST_SEAMS. A function is reached when a reached body names it: a call, a
pointer taken to it, a name handed to a table or a callback; a lambda's calls are its
enclosing function's. The walk reads the product's files (src/, and the build's own programs
in tools/); tests are no root. So a function only tests call is dead code kept alive by its
tests, and fails; so does a pair that calls only each other, and whatever only dead code
calls, down the chain.

Dead code is more than functions: a class is reached where reached code names it (builds
it, derives from it, declares a member or an object of it, takes it as an argument), and
what only a class nothing reaches runs is dead: its constructor's and destructor's calls,
its overrides, its methods. A global variable, a type alias and a macro are reached where
reached code names them, so a function kept only by a pointer or a table nothing uses, or
by a macro nothing expands, fails too; a global that calls our code, or builds a class of
ours that runs code, as the program starts is a root.

Overloads are told apart by how many arguments a call passes (a name not called there, a
pointer taken, reaches them all; overloads of one count are one). Read by name otherwise:
a method of a reached class is reached where any reached code names it (a class's `start`
and another's), so the check misses those and never fails a used one. An override
(`override`, `final`) of a reached class is reached where its name is, as a call through
its base carries it; one whose name no code of ours calls is a library's to call (a stream
buffer's `overflow`). Left out of the list (never reported): constructors, destructors,
operators, `main`, overrides and the JSON library's conversion hooks (`to_json`,
`from_json`, found by argument-dependent lookup); a class's are its own, and a free
operator's or hook's belong to the class of ours it takes.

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
CALL_OPENING = re.compile(r"\s*(?:<[^<>;(){}]*>\s*)?\(")
# What names without reaching: a preprocessor line other than `#define` (`#undef`,
# `#ifdef`), a using-declaration and a class declared ahead (`class File;`).
NOT_NAMING = re.compile(r"^[ \t]*#[ \t]*(?!define\b)\w+[^\n]*|\busing\s+(?:namespace\s+)?[\w:]+\s*;"
                        r"|\b(?:class|struct|union)\s+\w+\s*;", re.M)
CLASS_KINDS = {"class", "struct", "union"}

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
    "src/shell/secrets.cpp:set_index_build_hook": "the tests hold an index build to see that no other call waits for it",
    "src/account/api_key_crypto.cpp:decrypt_api_key": "the reader's side of the stored key: tests open the panel's output",
    "src/host/loopback_server.cpp:large_call_bytes": "the tests see the file-carrying calls' shared budget fill and empty",
    "src/host/loopback_server.cpp:event_stream_bytes": "the tests see what each event stream holds for a reader that stopped",
}


def all_tags(root, folders):
    """Each function definition and declaration, class, variable and macro ctags finds."""
    return list(cpp_tags("check-unused", root, folders, "fpcsuvdtex", "+nKSe", langmap="+.h.inc"))


def left_out(tag):
    """Whether the check leaves the function out: `main`, the JSON hooks, constructors,
    destructors and operators (their bodies still call: a class's are its own, a free one's
    are where the product starts)."""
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
    m = CALL_OPENING.match(bare, offset)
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
    of it passes. Preprocessor lines other than `#define` name nothing (`#undef`, `#ifdef`)."""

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
        bare = NOT_NAMING.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), bare)
        line = 1
        last = 0
        for m in WORD.finditer(bare):
            if m.group(0) not in self.names:
                continue
            line += bare.count("\n", last, m.start())
            last = m.start()
            self.words[m.group(0)].append((relative, line, argument_count(bare, m.end())))


def overriding(tags, lines_of):
    """The names that some declaration among `tags` marks `override` or `final`."""
    names = set()
    for tag in tags:
        head = "\n".join(lines_of(tag["path"])[tag["line"] - 1:tag["line"] + 3])
        if OVERRIDE.search(re.split(r"[{;]", head, maxsplit=1)[0]):
            names.add(tag["name"])
    return names


def overloads(name_tags):
    """One entry per overload: (fewest, most arguments) -> its tags. A declaration and its
    definition take as many parameters (the defaults written in one of them); overloads of
    one count are one here."""
    by_most = defaultdict(list)
    for tag in name_tags:
        by_most[parameter_range(tag.get("signature"))[1]].append(tag)
    return {(min(parameter_range(t.get("signature"))[0] for t in tags), most): tags
            for most, tags in by_most.items()}


# What holds the words of its text, by ctags' kind, in the order a holder that starts on
# the same line as another is inside it: a class holds its methods, a declaration its words.
HOLDERS = {"class": 0, "struct": 0, "union": 0, "typedef": 1, "variable": 1, "macro": 1, "prototype": 2,
           "function": 3}
# Declarations that name without holding: an enumerator (`File` of an enum beside a class
# `File`), a variable declared `extern`.
NAMING_ONLY = {"enumerator", "externvar"}
# A class's closing line that declares its one object (`} removed{path};`).
OBJECT_DECLARED = re.compile(r"^\s*}\s*[A-Za-z_]\w*\s*[\[{(=;,]")


class CallGraph:
    """Who names whom. The nodes are the functions (by class and overload), the classes, and
    the variables, type aliases and macros outside any function. Each word that names one
    belongs to the innermost of these whose text holds it (a function's body or declaration;
    a class's body, with its bases and members; a variable's initialiser; a macro's
    definition), and leads to every node of that name: a function's overloads that its
    argument count fits (all of them when it fits none, or the name is not called there).
    The body of a constructor, a destructor or a member operator is its class's, and so is
    a free operator's or JSON hook's that takes one of our classes; a word outside all of
    them (a `static_assert`), or in `main`, is where the product starts: a root.

    A method is reached when a reached node names it and a reached node names its class (a
    class declared with its one object is named where it is declared). A variable that runs
    code of ours as the program starts (it calls one of our functions, or builds one of our
    classes that runs code) is a root; a variable, an alias or a macro otherwise is reached
    when a reached node names it, like a function."""

    def __init__(self, root, folders):
        self.root, self.texts = root, {}
        tags = [t for t in all_tags(root, folders) if not t["name"].startswith("__anon")]
        self.classes = {t["name"] for t in tags if t["kind"] in CLASS_KINDS}
        functions = [t for t in tags if t["kind"] in ("function", "prototype")]
        checked = [t for t in functions if not left_out(t)]
        self.overrides = overriding(checked, self.lines_of)
        by_member = defaultdict(list)
        for tag in checked:
            by_member[(self.owner(tag), tag["name"])].append(tag)
        self.groups = {member: overloads(member_tags) for member, member_tags in by_member.items()}
        self.functions = defaultdict(list)  # name -> [(node, (fewest, most))]
        self.gate, self.members, node_of = {}, defaultdict(set), {}
        for (owner, name), groups in self.groups.items():
            for key, group in groups.items():
                node = ("function", owner, name, key)
                self.functions[name].append((node, key))
                node_of.update((id(t), node) for t in group)
                if owner is not None:
                    self.gate[node] = owner
                    self.members[owner].add(node)
        # The classes whose construction runs code of ours: a constructor or destructor is
        # written (or, found below, the class's body calls: a member's initialiser).
        self.builds = {self.owner(t) for t in functions if t["name"].lstrip("~") == t.get("scope", "").rsplit("::", 1)[-1]}
        self.others = defaultdict(set)  # a class's, variable's, alias's or macro's name -> its node
        holders = [(t, self.holder_node(t, node_of)) for t in tags if t["kind"] in HOLDERS]
        holders = [(tag, node) for tag, node in holders if node is not False]
        self.holders, outer = paint(holders)
        # A class declared with its one object is named where it is declared.
        self.declared = {(outer[(t["path"], t["line"], node)], node) for t, node in holders
                         if t["kind"] in CLASS_KINDS and OBJECT_DECLARED.match(self.line(t["path"], t.get("end", 0)))}
        names = set(self.functions) | set(self.others)
        folders = [f for f in dict.fromkeys([*folders, "tools"]) if (root / f).is_dir()]
        naming = [t for t, _ in holders] + [t for t in tags if t["kind"] in NAMING_ONLY]
        self.calls, self.rooted = self.edges(Source(root, folders, names), naming)

    def lines_of(self, path):
        if path not in self.texts:
            self.texts[path] = (self.root / path).read_text(encoding="utf-8", errors="replace").split("\n")
        return self.texts[path]

    def line(self, path, number):
        lines = self.lines_of(path)
        return lines[number - 1] if 0 < number <= len(lines) else ""

    def owner(self, tag):
        """The class a function is a member of (its bare name), or None for a free function."""
        if tag.get("scopeKind") not in CLASS_KINDS:
            return None
        name = tag["scope"].rsplit("::", 1)[-1]
        return name if name in self.classes else None

    def holder_node(self, tag, node_of):
        """The node the words inside `tag`'s text belong to, None for a root, False when the
        tag holds no words of its own (a function's local variable)."""
        kind, name = tag["kind"], tag["name"]
        if kind in CLASS_KINDS:
            return self.other(("class", name))
        if kind in ("variable", "typedef", "macro"):
            if tag.get("scopeKind") == "function":
                return False
            return self.other(({"typedef": "alias"}.get(kind, kind), name))
        if id(tag) in node_of:
            return node_of[id(tag)]
        owner = self.owner(tag)
        if owner is None and name != "main":
            # A free operator or JSON hook runs with the class it takes.
            words = [w for w in WORD.findall(tag.get("signature") or "") if w in self.classes]
            owner = words[-1] if words else None
        return ("class", owner) if owner is not None else None

    def other(self, node):
        self.others[node[1]].add(node)
        return node

    def targets(self, name, arguments):
        """The nodes a word `name` leads to, called with `arguments` (None: not called)."""
        functions = self.functions.get(name, ())
        fits = {node for node, (fewest, most) in functions if arguments is not None and fewest <= arguments <= most}
        return (fits or {node for node, _ in functions}) | self.others.get(name, set())

    def edges(self, source, naming):
        calls, rooted, runs = defaultdict(set), set(), set()
        # The first mention on a declaration's line is the declaration itself.
        own = defaultdict(int)
        for tag in naming:
            own[(tag["path"], tag["line"], tag["name"].lstrip("~"))] += 1
        for name, words in source.words.items():
            for path, line, arguments in words:
                if own[(path, line, name)] > 0:
                    own[(path, line, name)] -= 1
                    continue
                targets = self.targets(name, arguments)
                lines = self.holders.get(path)
                holder = lines[line] if lines and line < len(lines) else None
                if holder is None:
                    rooted |= targets
                    continue
                calls[holder] |= targets
                if arguments is not None and name in self.functions:
                    runs.add(holder)
        for holder, declared in self.declared:
            if holder is None:
                rooted.add(declared)
            else:
                calls[holder].add(declared)
        self.builds |= {holder[1] for holder in runs if holder[0] == "class"}
        rooted |= {holder for holder in runs if holder[0] == "variable"}
        rooted |= {holder for holder, targets in calls.items() if holder[0] == "variable"
                   and any(target[0] == "class" and target[1] in self.builds for target in targets)}
        # An override is called through its base, by the name it shares; one whose name no
        # code of ours calls is called by a library (a stream buffer's `overflow`).
        named = {target for targets in calls.values() for target in targets} | rooted
        for name in self.overrides:
            rooted |= {node for node, _ in self.functions[name] if node not in named}
        return calls, rooted

    def reached(self, roots, listed=()):
        """The nodes `roots` reach; a method only once its class is reached too. The
        `listed` ones are reached whatever their class."""
        seen, named, todo = set(), set(), []

        def reach(node):
            if node not in seen:
                seen.add(node)
                todo.append(node)

        def offer(node):
            named.add(node)
            if node not in self.gate or ("class", self.gate[node]) in seen:
                reach(node)

        for node in roots:
            offer(node)
        for node in listed:
            reach(node)
        while todo:
            node = todo.pop()
            for target in self.calls.get(node, ()):
                offer(target)
            if node[0] == "class":
                for member in self.members.get(node[1], ()):
                    if member in named:
                        reach(member)
        return seen

    def nodes(self):
        """Each checked function (overrides aside) by node, with its "path:name" key and line."""
        for (owner, name), groups in self.groups.items():
            if name in self.overrides:
                continue
            for key, group in groups.items():
                yield ("function", owner, name, key), first_place(group), first_tag(group)["line"]


def paint(holders):
    """path -> a list by line of the node whose text holds that line (None: none does), and
    (path, first line, node) -> the node whose text holds that one."""
    by_path = defaultdict(list)
    for tag, node in holders:
        end = max(tag.get("end", tag["line"]), tag["line"])
        by_path[tag["path"]].append((tag["line"], -end, HOLDERS[tag["kind"]], node))
    lines, outer = {}, {}
    for path, spans in by_path.items():
        painted = [None] * (max(-last for _, last, _, _ in spans) + 2)
        for first, last, _, node in sorted(spans, key=lambda s: s[:3]):
            outer[(path, first, node)] = painted[first]
            painted[first:-last + 1] = [node] * (-last + 1 - first)
        lines[path] = painted
    return lines, outer


def unused(root, folders, kept):
    """{"path:name": line} of each function the product's roots do not reach, and the keys of
    `kept` (functions to count as roots too, by "path:name") that need no listing: reached
    from the roots without it, or no function of that name in that file."""
    graph = CallGraph(root, folders)
    plain = graph.reached(graph.rooted)
    nodes = list(graph.nodes())
    listed_roots = {node for node, key, _ in nodes if key in kept}
    reached = graph.reached(graph.rooted, listed_roots)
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
