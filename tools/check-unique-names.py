#!/usr/bin/env python3
"""Lists the free functions and the types defined in more than one file under src/.

Every function and every type of the tree has a name of its own, so a name read in a log, a
stack or a search leads to one body, and a helper or a class written twice shows up here.
Types are the classes, structs, unions and aliases at namespace scope (a class's own nested
types and a function's local ones are its own); a file's own alias of another type, naming
the same type wherever it is written (`using Clock = std::chrono::steady_clock;` in a .cpp),
is a short name, not a copy. SHARED_TYPES lists the few types that are two on purpose.
Methods are left out
(two classes may both have `start`), so are overloads within one file, `main`, the JSON
library's conversion hooks (`to_json`, `from_json`, found by argument-dependent lookup),
and a facility's implementations for the other operating systems (`files_linux.cpp` and
`files_windows.cpp` are one place). SHARED_NAMES lists the names that are one function
in several files on purpose; a name there defined in any other file is reported too.

It also fails on one body under two names: two functions or methods whose bodies are the same
words (comments and spacing aside, parameters named alike) of at least BODY_WORDS words, so
a helper copied under a new name shows up too; shorter bodies (a one-line return, a
forwarder) any two places may share. Lambdas are left out.

Usage: tools/check-unique-names.py [--root DIR] [folder ...]   (default: src of the checkout;
folders are taken relative to the root)
Exit status 1 when a name is defined in more than one place. Needs Universal Ctags.
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

from cpp_source import blank_comments
from cpp_tags import cpp_tags

ROOT = Path(__file__).resolve().parent.parent
# The systems of CMake's KESTRUN_PLATFORM: <facility>_<system>.cpp are one facility.
PLATFORM_SUFFIX = re.compile(r"_(linux|windows)(\.(?:cpp|h))$")
MEMBER_SCOPES = {"class", "struct", "union"}
LOCAL_SCOPES = MEMBER_SCOPES | {"function"}
TYPE_KINDS = {"class", "struct", "union", "typedef"}
IGNORED_NAMES = {"main", "to_json", "from_json"}

_IO = "src/platform/io_forward_linux.cpp"
_IO_MODULE = {"src/platform/io_module_linux.cpp", "src/platform/io_module_linked_linux.cpp",
              "src/platform/io_module_windows.cpp"}
_PROCESS = {"src/platform/process_linux.cpp", "src/platform/process_support_windows.cpp"}
_PROCESS_ID = {"src/platform/process_linux.cpp", "src/platform/process_id_windows.cpp"}
# One function in several files on purpose: a facility whose files for the two systems are
# named apart, the io module's forwarders (the panel's stand-in for the io part of the same
# name, src/platform/README.md), and the panel module's linked and loaded builds.
SHARED_NAMES = {
    "current_process_id": _PROCESS_ID,
    "process_exists": _PROCESS_ID,
    "running_as_superuser": _PROCESS_ID,
    "find_program": _PROCESS,
    "kill_process_group": _PROCESS,
    "os_error_text": _PROCESS,
    "search_path_separator": _PROCESS,
    "process_command_line": {"src/platform/proc_scan_linux.cpp", "src/platform/proc_command_line_windows.cpp"},
    "next_code_point": {"src/platform/text_code_point_linux.cpp", "src/platform/text_windows.cpp"},
    "io_module_separate": _IO_MODULE,
    "load_io_module": _IO_MODULE,
    "set_io_module_path": _IO_MODULE,
    "autostart_text_enabled": {_IO, "src/platform/autostart_keyfile_linux.cpp"},
    "open_with_default_handler": {_IO, "src/platform/desktop_linux.cpp", "src/platform/desktop_windows.cpp"},
    "host_time_zone": {_IO, "src/platform/time_zone_linux.cpp", "src/platform/time_zone_windows.cpp"},
    "http_stream": {_IO, "src/platform/http_client_curl.cpp", "src/platform/http_client_winhttp_windows.cpp"},
    "resolve_url": {_IO, "src/platform/http_client_curl.cpp", "src/platform/http_url_windows.cpp"},
    "url_host": {_IO, "src/platform/http_client_curl.cpp", "src/platform/http_url_windows.cpp"},
    "is_unicode_letter_or_digit": {_IO, "src/platform/text_linux.cpp", "src/platform/text_windows.cpp"},
    "is_unicode_white_space": {_IO, "src/platform/text_linux.cpp", "src/platform/text_windows.cpp"},
    "to_lower": {_IO, "src/platform/text_linux.cpp", "src/platform/text_windows.cpp"},
    "code_page_to_utf8": {_IO, "src/platform/text_linux.cpp", "src/platform/text_windows.cpp"},
    **{name: {_IO, "src/platform/keyring_linux.cpp"}
       for name in ("keyring_connect", "keyring_disconnect", "keyring_lookup", "keyring_store", "keyring_clear")},
    "panel_module": {"src/host/panel_module_linked.cpp", "src/host/panel_module_loader.cpp"},
}
# Types that are two on purpose: the gateway's sandbox seam declares the few fields it reads
# of a container and of the machine (gateway/sandbox_services.h), the sandbox keeps its own
# whole records under the same names and fills the seam from them; a file handle's access
# mode is one facility in the two systems' own folders.
SHARED_TYPES = {
    "ContainerInfo": {"src/gateway/sandbox_services.h", "src/sandbox/docker/listing.h"},
    "VmStatus": {"src/gateway/sandbox_services.h", "src/sandbox/qemu/vm.h"},
    "FileHandleAccess": {"src/platform/linux/fd_io.h", "src/platform/windows/file_handles.h"},
}


BODY_WORDS = 12
BODY_WORD = re.compile(r'[A-Za-z_]\w*|\d[\w.]*|"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|::|->|[^\s\w]')


def tags(root, folders):
    return cpp_tags("check-unique-names", root, folders, "fcstu", "+nKSZpte")


def function_definitions(all_tags):
    for tag in all_tags:
        if tag.get("kind") != "function" or tag.get("scopeKind") in MEMBER_SCOPES:
            continue
        if tag["name"] in IGNORED_NAMES or tag["name"].startswith("operator"):
            continue
        yield tag


def type_definitions(all_tags):
    for tag in all_tags:
        if tag.get("kind") in TYPE_KINDS and tag.get("scopeKind") not in LOCAL_SCOPES:
            yield tag


def alias_of(tag):
    """What an alias names ("typename:std::chrono::steady_clock"), or None for a class."""
    return tag.get("typeref") if tag.get("kind") == "typedef" else None


def shared_on_purpose(name, places, shared):
    files = {location.rsplit(":", 1)[0] for locations in places.values() for location in locations}
    return name in shared and files <= shared[name]


def duplicated(definitions, shared):
    """name -> place -> [path:line] for each name defined in more than one place."""
    places = defaultdict(lambda: defaultdict(list))
    targets = defaultdict(set)
    for tag in definitions:
        place = PLATFORM_SUFFIX.sub(r"_<platform>\2", tag["path"])
        places[tag["name"]][place].append(f'{tag["path"]}:{tag["line"]}')
        targets[tag["name"]].add(alias_of(tag))
    return {name: where for name, where in places.items()
            if len(where) > 1 and not shared_on_purpose(name, where, shared)
            and not (len(targets[name]) == 1 and None not in targets[name])}


def report(duplicates, what):
    for name in sorted(duplicates):
        print(name)
        for place in sorted(duplicates[name]):
            for location in duplicates[name][place]:
                print(f"    {location}")
    if duplicates:
        sys.stdout.flush()
        print(f"{len(duplicates)} {what} names are defined in more than one place", file=sys.stderr)


def body_words(tag, lines):
    """The words of a definition's body, its parameters named by their place; None without one."""
    text = "\n".join(lines[tag["line"] - 1:tag["end"]])
    start = text.find("{")
    if start < 0:
        return None
    words = BODY_WORD.findall(text[start:])
    parameters = [re.findall(r"(\w+)\s*(?:=.*)?$", p.strip()) for p in (tag.get("signature") or "()")[1:-1].split(",")]
    place = {found[0]: f"${i}" for i, found in enumerate(parameters) if found}
    return " ".join(place.get(word, word) for word in words)


def same_bodies(root, all_tags):
    """Names in order -> [path:line] for each body defined under more than one name."""
    texts = {}
    by_body = defaultdict(list)
    for tag in all_tags:
        if tag.get("kind") != "function" or "end" not in tag or tag["name"].startswith("__anon"):
            continue
        if tag["path"] not in texts:
            texts[tag["path"]] = blank_comments((root / tag["path"]).read_text(encoding="utf-8", errors="replace"))[0].split("\n")
        words = body_words(tag, texts[tag["path"]])
        if words and len(words.split(" ")) >= BODY_WORDS:
            by_body[words].append(tag)
    copies = {}
    for group in by_body.values():
        names = tuple(sorted({tag["name"] for tag in group}))
        if len(names) > 1:
            copies[names] = sorted(f'{tag["path"]}:{tag["line"]}' for tag in group)
    return copies


def report_bodies(copies):
    """Prints each copy. Answers whether there was any."""
    problems = [f"{', '.join(names)} have one body" + "".join(f"\n    {place}" for place in places)
                for names, places in sorted(copies.items())]
    for problem in problems:
        print(problem)
    if problems:
        sys.stdout.flush()
        print(f"{len(problems)} bodies are written under more than one name", file=sys.stderr)
    return bool(problems)


def main():
    args = sys.argv[1:]
    root = ROOT
    if args[:1] == ["--root"]:
        root, args = Path(args[1]), args[2:]
    folders = args or ["src"]
    all_tags = list(tags(root, folders))
    functions = duplicated(function_definitions(all_tags), SHARED_NAMES)
    types = duplicated(type_definitions(all_tags), SHARED_TYPES)
    report(functions, "function")
    report(types, "type")
    copied = report_bodies(same_bodies(root, all_tags))
    return 1 if functions or types or copied else 0


if __name__ == "__main__":
    sys.exit(main())
