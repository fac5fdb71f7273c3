#!/usr/bin/env python3
"""Checks that every include between the folders of src/ goes down the floors, that JSON is
read through base/ only, that every outside header is one the including file may include,
and that no area reaches into another's `detail` namespace.

The floors are read from the first line of src/README.md that starts with "Floors:",
bottom first, separated by "→"; areas on one floor are separated by commas and may not
include each other. A file in src/<area>/ may include "<area>/..." and "<lower>/...";
src/main.cpp, the entry, sits above the top floor. Each include against the order is printed as
"file:line: <area> may not include <other>/..." and the check fails.

JSON text is read with the depth limit of base/json_limits.h: a call of nlohmann's own
readers outside base/ is printed as "file:line: a raw json::parse ..." and fails the check
too. The readers are `parse`, `accept` and `sax_parse` (`json::parse`, `ordered_json::accept`,
`nlohmann::json::sax_parse`, and through any alias of nlohmann's types in the tree, `Doc::parse`,
or a file's template type parameter, `J::parse`), the binary ones (`from_cbor`, `from_msgpack`,
`from_ubjson`, `from_bjdata`, `from_bson`) and `>>` into a value of a file's own variables of
those types (or one whose name says json).

Outside headers are allowed, not banned: ALLOWED_HEADERS lists each one a file may include
(the C++ standard library, {fmt} and nlohmann-json everywhere; the POSIX/Linux and Windows
headers in platform/; libarchive, libcurl, OpenSSL, libsecret, GLib/GIO, GTK/WebKitGTK, ICU
and Brotli each in its own files) with the places that may include it. An include out of its
places is printed as "file:line: <library> is included only by <places> (...)", and one on no
list as "file:line: an outside header on no list ..."; both fail.

A name an area keeps to itself sits in its `detail` namespace; a name another area uses
belongs in the area's public header. So `<area>::detail::` (or `kestrun::detail::`, base's)
in a file of another area, and a bare `detail::` in an area that has no `detail` namespace of
its own (it can only mean base's), are printed as "file:line: ... detail ..." and fail.

    tools/check-layers.py [source root, default: src/ beside this script]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
RAW_PARSE = re.compile(r'\bjson::(parse|accept|sax_parse)\b|_json::(parse|accept|sax_parse)\b'
                       r'|\b(sax_parse|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)\s*[(<]')
JSON_TYPES = {"json", "ordered_json", "basic_json"}
TYPE_ALIAS = re.compile(r'\busing\s+([A-Za-z_]\w*)\s*=\s*(?:typename\s+)?([\w:]+)'
                        r'|\btypedef\s+(?:typename\s+)?([\w:]+)\s*(?:<[^;]*>)?\s+([A-Za-z_]\w*)\s*;')
TEMPLATE_HEAD = re.compile(r'\btemplate\s*<([^;{]*?)>')
TYPE_PARAMETER = re.compile(r'\b(?:typename|class)\s*(?:\.\.\.)?\s*([A-Za-z_]\w*)')
EXTRACTION = re.compile(r'>>\s*\*?\s*([A-Za-z_][\w.>-]*)')
JSON_FLOOR = "base"
QUALIFIED_DETAIL = re.compile(r'\b([A-Za-z_]\w*)::detail::')
BARE_DETAIL = re.compile(r'(?<![\w:])detail::')
OWN_DETAIL = re.compile(r'\bnamespace\s+(?:[\w:]*::)?detail\b')

# The C++ standard library (C++23): every file may include it.
STANDARD_LIBRARY = set("""
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
    climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal
    cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution
    expected filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd
    iostream istream iterator latch limits list locale map memory memory_resource mutex new numbers numeric
    optional ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
    source_location span sstream stack stdexcept stop_token streambuf string string_view syncstream
    system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray
    variant vector version
""".split())

# Every outside header a file may include, bottom first: (name, header pattern, where it may
# be included). A place is a file glob under src/ ("platform/archive_*.cpp", one folder deep
# as written), an area ("platform/", any file under it) or "*" (every file). A header on no
# line here, or included out of its places, fails the check.
ALLOWED_HEADERS = [
    ("the C++ standard library", STANDARD_LIBRARY, ["*"]),
    ("{fmt}", re.compile(r'^fmt/'), ["*"]),
    ("nlohmann-json", re.compile(r'^nlohmann/'), ["*"]),
    ("POSIX/Linux",
     re.compile(r'^(unistd|fcntl|poll|signal|spawn|dirent|dlfcn|pwd|pthread|malloc|stdlib|string|locale|libintl)\.h$'
                r'|^(sys|arpa|netinet)/'), ["platform/"]),
    ("the Windows API",
     re.compile(r'^(windows|winsock2|ws2tcpip|winhttp|wincred|winternl|bcrypt|iphlpapi|tlhelp32|shlobj|shellapi'
                r'|objbase)\.h$'), ["platform/"]),
    ("libarchive", re.compile(r'^archive(_entry)?\.h$'),
     ["platform/archive_*.cpp", "platform/io_module_table.h"]),
    ("libcurl", re.compile(r'^curl/'), ["platform/http_client_curl.cpp"]),
    ("OpenSSL", re.compile(r'^openssl/'),
     ["platform/cipher_linux.cpp", "platform/sha256_linux.cpp", "platform/io_module_table.h"]),
    ("libsecret", re.compile(r'^libsecret/'), ["platform/keyring_linux.cpp"]),
    ("GLib/GIO", re.compile(r'^(glib|gio|gobject)[/.-]'),
     ["platform/autostart_keyfile_linux.cpp", "platform/desktop_linux.cpp"]),
    ("GTK/WebKitGTK", re.compile(r'^(gtk|gdk|webkit2?|JavaScriptCore|jsc)/'),
     ["host/desktop_window_gtk.cpp", "host/page_probe.h"]),
    ("ICU", re.compile(r'^unicode/'),
     ["platform/text_linux.cpp", "platform/text_code_point_linux.cpp", "platform/time_zone_linux.cpp"]),
    ("Brotli", re.compile(r'^brotli/'), ["host/frontend.cpp"]),
]


def in_place(relative, place):
    """True when the file `relative` (to src/) is in `place` of ALLOWED_HEADERS."""
    if place == "*":
        return True
    if place.endswith("/"):
        return relative.parts[0] == place.rstrip("/")
    return relative.match(place) and len(relative.parts) == len(pathlib.PurePath(place).parts)


def header_problem(src, path, header):
    """The complaint about including the outside `header` in `path`, or None when it is allowed."""
    relative = path.relative_to(src)
    for name, pattern, places in ALLOWED_HEADERS:
        known = header in pattern if isinstance(pattern, set) else pattern.search(header)
        if known:
            if any(in_place(relative, place) for place in places):
                return None
            return f"{name} is included only by {', '.join(places)}"
    return "an outside header on no list of tools/check-layers.py: list it there with the files that may include it"


def json_aliases(files):
    """nlohmann's value types and every alias of them in the tree (`using Doc = json;`, and an
    alias of an alias), by their last name."""
    names = set(JSON_TYPES)
    definitions = []
    for _, text in files:
        for m in TYPE_ALIAS.finditer(text):
            alias, target = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
            definitions.append((alias, target.rsplit("::", 1)[-1]))
    grown = True
    while grown:
        grown = False
        for alias, target in definitions:
            if target in names and alias not in names:
                names.add(alias)
                grown = True
    return names


def json_types_in(text, aliases):
    """The names that may stand for a json type in a file: the aliases, and the file's template
    type parameters (`template <class J>`: J may be json)."""
    parameters = {p.group(1) for head in TEMPLATE_HEAD.finditer(text) for p in TYPE_PARAMETER.finditer(head.group(1))}
    return aliases | parameters


def json_variables(text, types):
    """The names a file declares as values of a json type."""
    names = "|".join(sorted(map(re.escape, types)))
    declared = re.compile(rf'\b(?:[\w:]*::)?(?:{names})\b\s*(?:<[^;()]*>)?\s*&?\s+([A-Za-z_]\w*)\s*[;={{(,)]')
    return {m.group(1) for m in declared.finditer(text)}


def type_reader(types):
    """A call of a reader through one of `types` (`Doc::parse`, `J::accept`)."""
    names = "|".join(sorted(map(re.escape, types)))
    return re.compile(rf'(?<![\w])(?:{names})\s*(?:<[^;()]*>)?::(?:parse|accept|sax_parse)\s*[(<]')


def reads_json(code, variables, reader=None):
    """True when `code` calls one of nlohmann's readers."""
    if RAW_PARSE.search(code) or reader and reader.search(code):
        return True
    if "operator>>" in code and "json" in code:
        return True
    for m in EXTRACTION.finditer(code):
        target = re.split(r'[.>-]', m.group(1))[0]
        if target in variables or "json" in target.lower():
            return True
    return False


def detail_problem(code, area, areas, own_detail):
    """The complaint about a use of another area's `detail` names in `code`, or None."""
    for m in QUALIFIED_DETAIL.finditer(code):
        owner = JSON_FLOOR if m.group(1) == "kestrun" else m.group(1)
        if owner in areas and owner != area:
            return f"{m.group(0)} names are {owner}/'s own: declare what {area}/ uses in {owner}/'s public header"
    if BARE_DETAIL.search(code) and area != JSON_FLOOR and not own_detail:
        return (f"detail:: here can only be {JSON_FLOOR}/'s, which is {JSON_FLOOR}/'s own: declare what {area}/ "
                f"uses in {JSON_FLOOR}/'s public header")
    return None


def sources(src):
    """Every source file under `src` with its text, in path order."""
    return [(path, path.read_text(encoding="utf-8", errors="replace")) for path in sorted(src.rglob("*"))
            if path.suffix in (".h", ".cpp", ".hpp", ".inc") and path.is_file()]


def areas_with_detail(src, files):
    """The areas that declare a `detail` namespace of their own."""
    return {area_of(src, path) for path, text in files if area_of(src, path) and OWN_DETAIL.search(text)}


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


def ours(src, path, header, areas):
    """True when an include names a file of the tree ("platform/files.h", or one beside the
    including file), not an outside header."""
    first = header.split("/", 1)[0]
    return "/" in header and (first in areas or (src / first).is_dir()) or (path.parent / header).is_file()


def area_of(src, path):
    parts = path.relative_to(src).parts
    return parts[0] if len(parts) > 1 else None


def check(src):
    order, top = read_floors(src / "README.md")
    problems = []
    files = sources(src)
    own_detail = areas_with_detail(src, files)
    aliases = json_aliases(files)
    for path, text in files:
        shown = path.relative_to(src.parent)
        area = area_of(src, path)
        if area is None:
            level = top + 1  # the entry point sits above everything
        elif area in order:
            level = order[area]
        else:
            problems.append(f"{shown}:1: the folder {area}/ is on no floor of {src.name}/README.md")
            continue
        types = json_types_in(text, aliases)
        variables = json_variables(text, types)
        reader = type_reader(types)
        for number, line in enumerate(text.splitlines(), 1):
            code = line.split("//", 1)[0]
            if area != JSON_FLOOR and reads_json(code, variables, reader):
                problems.append(f"{shown}:{number}: a raw json::parse outside {JSON_FLOOR}/: read JSON with "
                                f"parse_json_limited ({JSON_FLOOR}/json_limits.h)")
            if area is not None:
                complaint = detail_problem(code, area, order, area in own_detail)
                if complaint:
                    problems.append(f"{shown}:{number}: {complaint}")
            header = ANY_INCLUDE.match(line)
            if header and not ours(src, path, header.group(1), order):
                complaint = header_problem(src, path, header.group(1))
                if complaint:
                    problems.append(f"{shown}:{number}: {complaint} ({line.strip()})")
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
        print(f"{len(problems)} problem(s): includes against the floors of {root.name}/README.md, raw JSON reads, "
              "outside libraries' headers out of their files, another area's detail names",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
