#!/usr/bin/env python3
"""Lists the C++ functions, methods and classes under src/ that the product cannot reach.

The product starts at its roots: `main` and whatever runs outside any function body (the
initialiser of a global that calls our code, a `static_assert`), and the listed
ENTRY_POINTS and TEST_SEAMS. A function is reached when a reached body names it: a call, a
pointer taken to it, a name handed to a table or a callback; a lambda's calls are its
enclosing function's. The walk reads the product's files (src/, and the build's own programs
in tools/); tests are no root. So a function only tests call is dead code kept alive by its
tests, and fails; so does a pair that calls only each other, and whatever only dead code
calls, down the chain.

Dead code is more than functions: a class is reached where reached code names it (builds
it, derives from it, declares a member or an object of it, takes it as an argument), and a
class nothing reached names fails, a class of data only tests use too; what only such a
class runs is dead: its constructor's and destructor's calls, its overrides, its methods.
A global variable, a type alias and a macro are reached where reached code names them, so a
function kept only by a pointer or a table nothing uses, or by a macro nothing expands,
fails too; a global that calls our code, or builds a class of ours that runs code, as the
program starts is a root. A lambda that is a global's whole initialiser (`const auto f =
[..](..) {..};`) is only held as the program starts: its body runs where the global is
called, so what only an unused one calls fails (its captures' initialisers, and a lambda
called where it is written, `[..] {..}()`, do run at the start).

Classes go by their qualified names (`k::Reader` and `k::Parser::Reader` are two). A word
that names a class leads to the classes it can name: a qualified one to those whose names
end with it; an unqualified one inside a class to the class itself, or to its nested class
of that name, or to that of a class it is nested in, as C++ looks names up; outside every
class to no nested class. Overloads are told apart by how many arguments a call passes (a
name not called there, a pointer taken, reaches them all; overloads of one count are one).
Read by name otherwise: a method of a reached class is reached where any reached code names
it (a class's `start` and another's). An override (`override`, `final`) of a virtual that a
class of ours declares is a method like the others: reached with its class where its name
is, as a call through its base carries it, and failing when only tests call the virtual,
the virtual's declaration with it. An override of a library's virtual (no base of ours down
the chain declares it: a stream buffer's `overflow`, an error category's `message`) is the
library's to call: reached with its class, never listed. A class written as a
specialisation of a template (`struct is_error_code_enum<FileError>`) is the template's to
use: a root. Left out of the list (never reported): constructors, destructors, operators,
`main`, the JSON library's conversion hooks (`to_json`, `from_json`, found by
argument-dependent lookup), and a class local to a function (it is the function's); a
class's are its own, and a free operator's or hook's belong to the class of ours it takes.

What it cannot see, so passes (it reads words, not C++'s meaning, and never fails a used
piece for it): a method whose name reached code uses for another class's (above); a class
an unqualified name inside a class with bases may name (a base's nested class could be
it: every class of the name is taken); two classes of one qualified name (a Linux and a
Windows twin, or two files' unnamed namespaces: one class); a call's own overload among
those of one argument count; a function named only in an unused branch of a reached body
(`if (false)`), or only by a template nothing instantiates; a reached class's data member,
an enumeration and an enumerator nothing uses (only functions, classes, globals, aliases
and macros are nodes; globals, aliases and macros are never listed themselves); a virtual
that a base of ours declares without `virtual` or `override` words the check could read
apart from a library's that the same override overrides too; a lambda handed to a call
made as the program starts, or held in a table, whose calls count as run at the start
(only a whole initialiser's do not: a library's type that calls the lambda it is made from,
`std::function<..> f = [..] {..};` does not, would run it unseen).

ENTRY_POINTS lists the functions something outside our code calls by a name no product file
spells (a loader, a library), and TEST_SEAMS the few inside the product that are there for
the tests on purpose, each with its reason; both are roots. Each other function not reached
is printed as "file:line: <name> is called by no product file", each class not reached as
"file:line: <name> is used by no product file", and each listed one that the roots reach
without its listing, or that is gone, as such; any of them fails the check.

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
    return list(cpp_tags("check-unused", root, folders, "fpcsuvdtex", "+nKSei", langmap="+.h.inc"))


def canonical(scoped):
    """A qualified name without the parts of anonymous namespaces ("k::__anon12::File" is
    "k::File"): a class of an unnamed namespace and its methods defined in another such
    block of the file are one."""
    return "::".join(part for part in re.split(r"\s*::\s*", scoped or "") if part and not part.startswith("__anon"))


def full_name(tag):
    """A tag's qualified name: its scope's and its own."""
    return canonical(f'{tag.get("scope", "")}::{tag["name"]}')


def ends_with(full, qualified):
    """Whether the qualified name `full` is `qualified` or ends with it, part for part."""
    return full == qualified or full.endswith("::" + qualified)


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


def closing(text, at):
    """The offset of the bracket that closes the one at `at` (only its own kind nests), or
    None when the text ends first."""
    opening = text[at]
    close = {"(": ")", "[": "]", "{": "}"}[opening]
    depth = 0
    for i in range(at, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == close:
            depth -= 1
            if depth == 0:
                return i
    return None


# After a lambda's parameters and before its body: `mutable`, `constexpr`, `noexcept`, a
# return type after `->` (no parentheses or braces).
LAMBDA_SPECIFIERS = re.compile(r"[\w\s:<>,&*\->]*")


def lambda_bodies(bare):
    """The (first, last) offsets of the bodies of the lambdas that are a whole initialiser
    after `=` (`auto f = [..](..) {..};`): the object made as the program starts only holds
    the lambda, and its body runs when something calls it (its captures' initialisers, before
    the body, run at once; so does a lambda called where it is written: `[..] {..}()`)."""
    bodies = []
    for m in re.finditer(r"=\s*\[", bare):
        at = m.end() - 1
        if bare.startswith("[[", at):
            continue
        end = closing(bare, at)
        if end is None:
            continue
        i = len(bare) - len(bare[end + 1:].lstrip()) if end + 1 < len(bare) else end + 1
        if i < len(bare) and bare[i] == "(":
            end = closing(bare, i)
            if end is None:
                continue
            i = end + 1
        i = LAMBDA_SPECIFIERS.match(bare, i).end()
        if i >= len(bare) or bare[i] != "{":
            continue
        end = closing(bare, i)
        if end is None:
            continue
        rest = bare[end + 1:end + 64].lstrip()
        if rest.startswith(";"):
            bodies.append((i, end))
    return bodies


# The qualifier written before a name (`Outer::`, `k::Outer::`), and `::` alone before it.
QUALIFIER = re.compile(r"((?:[A-Za-z_]\w*\s*::\s*)+)$")
AFTER_COLONS = re.compile(r"::\s*$")


class Source:
    """The product's code as words: where each name appears, how many arguments each call of
    it passes, the qualifier written before it (for the names in `qualified`: None when
    none, "" when one that is no plain name, `Outer<T>::`), and whether it stands in the body
    of a lambda that is a whole initialiser (lambda_bodies). Preprocessor lines other than
    `#define` name nothing (`#undef`, `#ifdef`)."""

    def __init__(self, root, folders, names, qualified):
        self.names, self.qualified = names, qualified
        self.words = defaultdict(list)  # name -> [(path, line, arguments or None, qualifier, in a lambda)]
        for folder in folders:
            for path in sorted((root / folder).rglob("*")):
                if path.suffix in SUFFIXES and path.is_file():
                    self.read(root, path)

    def read(self, root, path):
        relative = path.relative_to(root).as_posix()
        _, bare = blank_comments(path.read_text(encoding="utf-8", errors="replace"))
        bare = NOT_NAMING.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), bare)
        bodies = lambda_bodies(bare)
        line = 1
        last = 0
        for m in WORD.finditer(bare):
            name = m.group(0)
            if name not in self.names:
                continue
            line += bare.count("\n", last, m.start())
            last = m.start()
            qualifier = None
            if name in self.qualified:
                before = bare[max(0, m.start() - 200):m.start()]
                q = QUALIFIER.search(before)
                qualifier = q.group(1) if q else ("" if AFTER_COLONS.search(before) else None)
            deferred = any(first < m.start() < end for first, end in bodies)
            self.words[name].append((relative, line, argument_count(bare, m.end()), qualifier, deferred))


def is_override(tag, lines_of):
    """Whether the declaration marks the function `override` or `final`."""
    head = "\n".join(lines_of(tag["path"])[tag["line"] - 1:tag["line"] + 3])
    return bool(OVERRIDE.search(re.split(r"[{;]", head, maxsplit=1)[0]))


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
# Where a word stands when the classes it may name cannot be narrowed (a macro's text).
ANYWHERE = "anywhere"


class CallGraph:
    """Who names whom. The nodes are the functions (by class and overload), the classes (by
    qualified name), and the variables, type aliases and macros outside any function. Each
    word that names one belongs to the innermost of these whose text holds it (a function's
    body or declaration; a class's body, with its bases and members; a variable's
    initialiser; a macro's definition), and leads to every node of that name: a function's
    overloads that its argument count fits (all of them when it fits none, or the name is
    not called there); of the classes of that name, those the word can name (class_targets).
    The body of a constructor, a destructor or a member operator is its class's, and so is
    a free operator's or JSON hook's that takes one of our classes; a word outside all of
    them (a `static_assert`), or in `main`, is where the product starts: a root.

    A method is reached when a reached node names it and a reached node names its class (a
    class declared with its one object is named where it is declared). A variable that runs
    code of ours as the program starts (it calls one of our functions, or builds one of our
    classes that runs code, outside the body of a lambda it only holds) is a root; a
    variable, an alias or a macro otherwise is reached when a reached node names it, like a
    function. An override of a virtual function a class of ours declares is a method like
    any other; an override of a library's virtual (no base of ours declares it) is the
    library's to call, reached with its class. A class written as a specialisation
    (`struct hash<File>`) is its template's, used where the template is: a root."""

    def __init__(self, root, folders):
        self.root, self.texts = root, {}
        tags = [t for t in all_tags(root, folders) if not t["name"].startswith("__anon")]
        self.read_classes([t for t in tags if t["kind"] in CLASS_KINDS])
        functions = [t for t in tags if t["kind"] in ("function", "prototype")]
        checked = [t for t in functions if not left_out(t)]
        by_member = defaultdict(list)
        for tag in checked:
            by_member[(self.owner(tag), tag["name"])].append(tag)
        self.groups = {member: overloads(member_tags) for member, member_tags in by_member.items()}
        self.functions = defaultdict(list)  # name -> [(node, (fewest, most))]
        self.gate, self.members, node_of = {}, defaultdict(set), {}
        self.overrides, self.context = set(), {}
        for (owner, name), groups in self.groups.items():
            for key, group in groups.items():
                node = ("function", owner, name, key)
                self.functions[name].append((node, key))
                node_of.update((id(t), node) for t in group)
                if any(is_override(t, self.lines_of) for t in group):
                    self.overrides.add(node)
                if owner is not None:
                    self.gate[node] = set(owner)
                    for cls in owner:
                        self.members[cls].add(node)
                self.context[node] = (owner[0] if len(owner) == 1 else ANYWHERE) if owner else (
                    ANYWHERE if any(t.get("scopeKind") in CLASS_KINDS for t in group) else None)
        # The classes whose construction runs code of ours: a constructor or destructor is
        # written (or, found below, the class's body calls: a member's initialiser).
        self.builds = {cls for t in functions if t["name"].lstrip("~") == t.get("scope", "").rsplit("::", 1)[-1]
                       for cls in self.owner(t) or ()}
        self.others = defaultdict(set)  # a variable's, alias's or macro's name -> its node
        self.hooks = {}  # a free operator's or hook's node -> the classes it may belong to
        holders = [(t, self.holder_node(t, node_of)) for t in tags if t["kind"] in HOLDERS]
        holders = [(tag, node) for tag, node in holders if node is not False]
        self.holders, outer = paint(holders)
        # A class declared with its one object is named where it is declared.
        self.declared = {(outer[(t["path"], t["line"], node)], node) for t, node in holders
                         if t["kind"] in CLASS_KINDS and OBJECT_DECLARED.match(self.line(t["path"], t.get("end", 0)))}
        names = set(self.functions) | set(self.others) | set(self.classes)
        ambiguous = {name for name, fulls in self.classes.items() if len(fulls) > 1}
        folders = [f for f in dict.fromkeys([*folders, "tools"]) if (root / f).is_dir()]
        naming = [t for t, _ in holders] + [t for t in tags if t["kind"] in NAMING_ONLY]
        self.calls, self.rooted = self.edges(Source(root, folders, names, ambiguous), naming)

    def read_classes(self, tags):
        """Each class by its qualified name: its tags, the class it is nested in (None for
        one of a namespace or a function), its bases, and whether it is a specialisation."""
        self.classes = defaultdict(set)  # bare name -> qualified names
        self.class_tags, self.parent, self.bases = defaultdict(list), {}, defaultdict(list)
        self.specialised = set()
        for tag in tags:
            full = full_name(tag)
            self.classes[tag["name"]].add(full)
            self.class_tags[full].append(tag)
            nested = tag.get("scopeKind") in CLASS_KINDS
            self.parent[full] = canonical(tag["scope"]) if nested else None
            self.bases[full] += [b for b in split_arguments(tag.get("inherits", "")) if b.strip()]
            head = self.line(tag["path"], tag["line"])
            if re.search(rf"\b{re.escape(tag['name'])}\s*<", head.split("{", 1)[0]) and "template" in (
                    self.line(tag["path"], tag["line"] - 1) + head):
                self.specialised.add(full)

    def lines_of(self, path):
        if path not in self.texts:
            self.texts[path] = (self.root / path).read_text(encoding="utf-8", errors="replace").split("\n")
        return self.texts[path]

    def line(self, path, number):
        lines = self.lines_of(path)
        return lines[number - 1] if 0 < number <= len(lines) else ""

    def named_classes(self, qualified):
        """Our classes a qualified name (`Outer::Reader`, `k::Reader`) may be."""
        qualified = canonical(qualified)
        return {full for full in self.classes.get(qualified.rsplit("::", 1)[-1], ()) if ends_with(full, qualified)}

    def owner(self, tag):
        """The classes a function is a member of (qualified names, sorted), or None for a free
        function: the class its scope names, else each class of that bare name."""
        if tag.get("scopeKind") not in CLASS_KINDS:
            return None
        scope = canonical(tag["scope"])
        found = self.named_classes(scope) or self.classes.get(scope.rsplit("::", 1)[-1], set())
        return tuple(sorted(found)) or None

    def holder_node(self, tag, node_of):
        """The node the words inside `tag`'s text belong to, None for a root, False when the
        tag holds no words of its own (a function's local variable)."""
        kind, name = tag["kind"], tag["name"]
        if kind in CLASS_KINDS:
            return ("class", full_name(tag))
        if kind in ("variable", "typedef", "macro"):
            if tag.get("scopeKind") == "function":
                return False
            node = self.other(({"typedef": "alias"}.get(kind, kind), name))
            where = ANYWHERE if kind == "macro" else (
                canonical(tag["scope"]) if tag.get("scopeKind") in CLASS_KINDS else None)
            self.context[node] = where if self.context.get(node, where) == where else ANYWHERE
            return node
        if id(tag) in node_of:
            return node_of[id(tag)]
        owner = self.owner(tag)
        if owner is None and name != "main":
            # A free operator or JSON hook runs with the class it takes.
            words = [w for w in WORD.findall(tag.get("signature") or "") if w in self.classes]
            owner = tuple(sorted(self.classes[words[-1]])) if words else None
        if owner is None:
            return None
        if len(owner) == 1:
            return ("class", owner[0])
        node = ("hook", tag["path"], tag["line"])
        self.hooks[node] = owner
        self.context[node] = ANYWHERE
        return node

    def other(self, node):
        self.others[node[1]].add(node)
        return node

    def class_targets(self, name, qualifier, context):
        """The classes a word `name` may name, from the qualifier written before it and the
        class whose text holds it (`context`: None outside any class, ANYWHERE when unknown).
        A qualified name is the classes whose qualified names end with it (`Outer::Reader`);
        an unqualified one inside a class is the class itself, or its nested class of that
        name, or that of a class it is nested in, as C++ looks the name up, unless a class on
        the way has bases (a base's nested class may be the one); outside every class, a
        nested class is no name's. Whatever cannot be narrowed so is every class of the name."""
        fulls = self.classes.get(name, set())
        if len(fulls) <= 1:
            return fulls
        if qualifier is not None:
            found = self.named_classes(f"{qualifier}::{name}") if canonical(qualifier) else set()
            if not found and canonical(qualifier).rsplit("::", 1)[-1] == name:
                found = self.named_classes(qualifier)  # `Reader::Reader`, a constructor
            return found or fulls
        if context == ANYWHERE:
            return fulls
        cls = context
        while cls is not None:
            if cls.rsplit("::", 1)[-1] == name and cls in fulls:
                return {cls}
            if f"{cls}::{name}" in fulls:
                return {f"{cls}::{name}"}
            if self.bases.get(cls) or cls not in self.parent:
                return fulls
            cls = self.parent[cls]
        return {full for full in fulls if self.parent.get(full) is None} or fulls

    def targets(self, name, arguments, qualifier, context):
        """The nodes a word `name` leads to, called with `arguments` (None: not called)."""
        functions = self.functions.get(name, ())
        fits = {node for node, (fewest, most) in functions if arguments is not None and fewest <= arguments <= most}
        found = (fits or {node for node, _ in functions}) | self.others.get(name, set())
        return found | {("class", full) for full in self.class_targets(name, qualifier, context)}

    def edges(self, source, naming):
        calls, rooted, runs, at_start = defaultdict(set), set(), set(), defaultdict(set)
        # The first mention on a declaration's line is the declaration itself.
        own = defaultdict(int)
        for tag in naming:
            own[(tag["path"], tag["line"], tag["name"].lstrip("~"))] += 1
        for name, words in source.words.items():
            for path, line, arguments, qualifier, deferred in words:
                if own[(path, line, name)] > 0:
                    own[(path, line, name)] -= 1
                    continue
                lines = self.holders.get(path)
                holder = lines[line] if lines and line < len(lines) else None
                targets = self.targets(name, arguments, qualifier, self.context.get(holder, ANYWHERE))
                if holder is None:
                    rooted |= targets
                    continue
                calls[holder] |= targets
                if deferred:
                    continue
                at_start[holder] |= targets
                if arguments is not None and (name in self.functions or name in self.others):
                    runs.add(holder)  # a call of ours, or of an object, alias or macro of ours
        for holder, declared in self.declared:
            if holder is None:
                rooted.add(declared)
            else:
                calls[holder].add(declared)
                at_start[holder].add(declared)
        for hook, owners in self.hooks.items():
            for cls in owners:
                calls[("class", cls)].add(hook)
        self.builds |= {holder[1] for holder in runs if holder[0] == "class"}
        rooted |= {holder for holder in runs if holder[0] == "variable"}
        rooted |= {holder for holder, targets in at_start.items() if holder[0] == "variable"
                   and any(target[0] == "class" and target[1] in self.builds for target in targets)}
        rooted |= {("class", full) for full in self.specialised}
        # An override of a library's virtual is the library's to call.
        self.library_overrides = {node for node in self.overrides
                                  if not any(self.declared_by_us(cls, node[2]) for cls in node[1] or ())}
        rooted |= self.library_overrides
        return calls, rooted

    def declared_by_us(self, cls, name, seen=()):
        """Whether a base of `cls` (of ours, down the chain) declares the virtual `name`
        without overriding it: the virtual is ours."""
        for base in self.bases.get(cls, ()):
            written = re.sub(r"<.*>", "", re.sub(r"^\s*(?:public|protected|private|virtual)\s+", "", base)).strip()
            for found in self.named_classes(written) - set(seen):
                own = [node for node in self.members.get(found, ()) if node[2] == name]
                if any(node not in self.overrides for node in own) or self.declared_by_us(found, name, (*seen, found)):
                    return True
        return False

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
            if node not in self.gate or any(("class", cls) in seen for cls in self.gate[node]):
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
        """Each checked function (overrides of a library's virtuals aside) and each class (a
        function's own aside) by node, with its "path:name" key, line and what it is."""
        for (owner, name), groups in self.groups.items():
            for key, group in groups.items():
                node = ("function", owner, name, key)
                if node not in self.library_overrides:
                    yield node, first_place(group), first_tag(group)["line"], "is called"
        for full, tags in self.class_tags.items():
            if all(t.get("scopeKind") != "function" for t in tags):
                yield ("class", full), first_place(tags), first_tag(tags)["line"], "is used"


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
    """("path:name", line, what) of each function and class the product's roots do not
    reach, and the keys of `kept` (to count as roots too, by "path:name") that need no
    listing: reached from the roots without it, or nothing of that name in that file."""
    graph = CallGraph(root, folders)
    plain = graph.reached(graph.rooted)
    nodes = list(graph.nodes())
    listed_roots = {node for node, key, _, _ in nodes if key in kept}
    reached = graph.reached(graph.rooted, listed_roots)
    found = sorted({(key, line, what) for node, key, line, what in nodes if node not in reached})
    listed_again = {key for node, key, _, _ in nodes if key in kept and node in plain}
    return found, listed_again | (set(kept) - {key for _, key, _, _ in nodes})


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
    problems = [f"{key.rsplit(':', 1)[0]}:{line}: {key.rsplit(':', 1)[1]} {what} by no product file"
                for key, line, what in found if key not in listed]
    problems += [f"{key}: is listed as unused but is called or gone; take it off the list"
                 for key in needless if (root / key.rsplit(":", 1)[0]).is_file()]
    for problem in sorted(problems):
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with unused C++ functions and classes (tools/check-unused.py)",
              file=sys.stderr)
        return 1
    print("every C++ function and class is reached from the product's entry")
    return 0


if __name__ == "__main__":
    sys.exit(main())
