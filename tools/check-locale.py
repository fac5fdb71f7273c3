#!/usr/bin/env python3
"""Refuses the calls whose result follows the process's locale, outside src/base.

The window's toolkit sets the locale from the user's environment at start, so a name, a
number, a file or a decision made with one of these differs between a Turkish, a German
and an English desktop. What is refused, each printed as "file:line: <what> ..." with a
way out:

- the <cctype> classifiers and case maps (isalpha, isdigit, isspace, toupper, tolower...,
  their std:: and :: forms, and the header itself): base/ascii.h has the ASCII ones;
- the strtod/atof/stod family: std::from_chars reads a number by fixed rules;
- std::to_string of a floating-point value (an argument with a float literal, a cast to
  double or float, or a name the file declares double or float): fmt formats it;
- a printf-family format with a floating-point conversion (%f %e %g %a...): fmt again;
- strftime, std::put_time and std::get_time with a format that names days, months, the
  locale's date or time or its AM/PM (%a %A %b %B %c %h %p %P %r %x %X %+, and every %E or
  %O form): write the numbers (%Y-%m-%d %H:%M:%S) or use fmt; wcsftime whatever its format
  (it writes the zone's name through the locale's multibyte rules);
- the wide-character classifiers and case maps (towlower, towupper, iswalpha..., towctrans,
  wctype, wctrans, and <cwctype>): ASCII (base/ascii.h) or an explicit Unicode rule (the
  platform layer's to_lower, ICU's classes);
- collation (strcoll, strxfrm, wcscoll, wcsxfrm, _stricoll..., std::collate): compare bytes
  or code points;
- multibyte conversions (mbstowcs, wcstombs, mbrtowc, wcrtomb, mbtowc, mblen, btowc...):
  UTF-8 <-> UTF-16 by fixed rules (the platform layer's to_wide and to_utf8);
- locale objects from the environment or a name (std::locale(""), std::locale(name), any
  imbue), and fmt's or std::format's `L` option: the classic locale is the only one;
- std::locale::global anywhere, and setlocale in the product's sources (a test may set the
  locale the way the window does, to check the panel under it).

Comments are not read. Scanned: src/ (without src/base), tools/, tests/ and
platform-windows/ of the root, their C and C++ files.

Usage: tools/check-locale.py [--root DIR]   (default: the checkout)
Exit status 1 when anything is refused.
"""
import pathlib
import re
import sys

from cpp_source import blank_comments

SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hpp", ".inc", ".mm"}
FOLDERS = ["src", "tools", "tests", "platform-windows"]
EXEMPT = ["src/base/"]
PRODUCT = ["src/", "tools/", "platform-windows/"]

_CALL = r"(?<![\w.>])(?:(?:std)?::\s*)?({names})\s*\("
CTYPE = re.compile(_CALL.format(names="isalnum|isalpha|isblank|iscntrl|isdigit|isgraph|islower|isprint|ispunct|"
                                      "isspace|isupper|isxdigit|tolower|toupper"))
CTYPE_HEADER = re.compile(r"#\s*include\s*<(cctype|ctype\.h)>")
STRTOD = re.compile(_CALL.format(names="strtod|strtof|strtold|atof|stod|stof|stold|wcstod|wcstof|wcstold"))
TO_STRING = re.compile(_CALL.format(names="to_string|to_wstring"))
PRINTF = re.compile(_CALL.format(names="printf|fprintf|sprintf|snprintf|vprintf|vfprintf|vsprintf|vsnprintf|"
                                       "wprintf|fwprintf|swprintf|vswprintf|dprintf|asprintf|scanf|sscanf|fscanf"))
TIME_FORMAT = re.compile(_CALL.format(names="strftime|put_time|get_time|strptime"))
WIDE_TIME = re.compile(_CALL.format(names="wcsftime"))
WIDE_CTYPE = re.compile(_CALL.format(names="iswalnum|iswalpha|iswblank|iswcntrl|iswdigit|iswgraph|iswlower|iswprint|"
                                           "iswpunct|iswspace|iswupper|iswxdigit|iswctype|towlower|towupper|towctrans|"
                                           "wctype|wctrans"))
WIDE_CTYPE_HEADER = re.compile(r"#\s*include\s*<(cwctype|wctype\.h)>")
COLLATION = re.compile(_CALL.format(names="strcoll|strxfrm|wcscoll|wcsxfrm|_stricoll|_strnicoll|_wcsicoll|_wcsnicoll|"
                                          "_strcoll_l|_wcscoll_l|strcoll_l|strxfrm_l|wcscoll_l|wcsxfrm_l"))
COLLATE_FACET = re.compile(r"\b(?:std\s*::\s*)?collate(?:_byname)?\s*<")
MULTIBYTE = re.compile(_CALL.format(names="mbstowcs|wcstombs|mbsrtowcs|wcsrtombs|mbsnrtowcs|wcsnrtombs|mbrtowc|wcrtomb|"
                                          "mbtowc|wctomb|mblen|mbrlen|btowc|wctob|mbrtoc8|c8rtomb|mbrtoc16|c16rtomb|"
                                          "mbrtoc32|c32rtomb|_mbstowcs_s|wcstombs_s|mbstowcs_s|_wcstombs_s"))
# A locale object made from a name or the environment: std::locale("") or std::locale(name).
# std::locale() (the global one, classic unless std::locale::global changed it, which is
# refused) and std::locale("C") are fixed.
LOCALE_OBJECT = re.compile(r"\bstd\s*::\s*locale(?:\s+\w+)?\s*[({]")
FIXED_LOCALE = re.compile(r"\s*(?:[)}]|\"(?:C|POSIX)\"\s*[)}]|(?:std\s*::\s*)?locale\s*::\s*classic\s*\()")
IMBUE = re.compile(r"(?:\.|->)\s*imbue\s*\(")
FORMAT = re.compile(_CALL.format(names="format|format_to|format_to_n|formatted_size|print|println|vformat|vprint|"
                                       "runtime"))
# A replacement field whose options carry L: [[fill]align][sign][#][0][width][.precision][L][type].
LOCALE_FIELD = re.compile(r"\{[^{}:]*:(?:[^{}]?[<>^])?[-+ ]?#?0?(?:\d+|\{\d*\})?(?:\.(?:\d+|\{\d*\}))?L[a-zA-Z?]?\}")
LOCALE_GLOBAL = re.compile(r"\blocale\s*::\s*global\s*\(")
SETLOCALE = re.compile(_CALL.format(names="setlocale|_wsetlocale"))

FLOAT_CONVERSION = re.compile(r"%[-+ #0'I]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:L|l|ll|h)?[fFeEgGaA]")
NAMED_TIME = re.compile(r"%[-_0^#]?\d*(?:[EO][a-zA-Z+]|[aAbBchpPrxX+])")
FLOAT_LITERAL = re.compile(r"(?<![\w.])(?:\d+\.\d*|\.\d+)(?:[eE][-+]?\d+)?[fFlL]?(?!\w)|\b\d+[eE][-+]?\d+\b")
FLOAT_CAST = re.compile(r"\b(?:static_cast<\s*(?:long\s+)?(?:double|float)\s*>|\((?:long\s+)?(?:double|float)\))")
FLOAT_DECL = re.compile(r"\b(?:long\s+)?(?:double|float)\s+(?:const\s+)?&?\s*(\w+)\s*[=;,){\[]")


def call_arguments(text, open_paren):
    """The text between the parenthesis at `open_paren` and the one that closes it."""
    depth, i = 0, open_paren
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i]
        i += 1
    return text[open_paren + 1:]


def literals(arguments):
    return "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', arguments))


def check_file(path, relative, problems):
    code, bare = blank_comments(path.read_text(encoding="utf-8", errors="replace"))
    line_of = lambda at: code.count("\n", 0, at) + 1
    where = lambda at: f"{relative}:{line_of(at)}"
    for m in CTYPE_HEADER.finditer(code):
        problems.append(f"{where(m.start())}: <{m.group(1)}> follows the locale; use base/ascii.h")
    for m in CTYPE.finditer(bare):
        problems.append(f"{where(m.start())}: {m.group(1)} follows the locale; use the ASCII forms of base/ascii.h")
    for m in STRTOD.finditer(bare):
        problems.append(f"{where(m.start())}: {m.group(1)} reads numbers by the locale; use std::from_chars")
    float_names = set(FLOAT_DECL.findall(bare))
    for m in TO_STRING.finditer(bare):
        arguments = call_arguments(bare, m.end() - 1)
        words = set(re.findall(r"\b\w+\b", arguments))
        if FLOAT_LITERAL.search(arguments) or FLOAT_CAST.search(arguments) or words & float_names:
            problems.append(f"{where(m.start())}: {m.group(1)} of a floating-point value follows the locale; "
                            "use fmt::format")
    for m in PRINTF.finditer(bare):
        formats = literals(call_arguments(code, m.end() - 1))
        if FLOAT_CONVERSION.search(formats):
            problems.append(f"{where(m.start())}: {m.group(1)} with a floating-point format follows the locale; "
                            "use fmt")
    for m in TIME_FORMAT.finditer(bare):
        named = NAMED_TIME.search(literals(call_arguments(code, m.end() - 1)))
        if named:
            problems.append(f"{where(m.start())}: {m.group(1)} with {named.group(0)} writes the locale's names; "
                            "write numbers")
    for m in WIDE_TIME.finditer(bare):
        problems.append(f"{where(m.start())}: wcsftime follows the locale; use fmt with the numbers")
    check_families(code, bare, where, problems)
    for m in LOCALE_GLOBAL.finditer(bare):
        problems.append(f"{where(m.start())}: std::locale::global changes every stream's locale; leave it classic")
    if any(relative.startswith(p) for p in PRODUCT):
        for m in SETLOCALE.finditer(bare):
            problems.append(f"{where(m.start())}: {m.group(1)} changes the process's locale; leave it to the window")


def check_families(code, bare, where, problems):
    for m in WIDE_CTYPE_HEADER.finditer(code):
        problems.append(f"{where(m.start())}: <{m.group(1)}> follows the locale; use base/ascii.h or a Unicode rule")
    for m in WIDE_CTYPE.finditer(bare):
        problems.append(f"{where(m.start())}: {m.group(1)} follows the locale; use ASCII (base/ascii.h) or an "
                        "explicit Unicode rule")
    for m in COLLATION.finditer(bare):
        problems.append(f"{where(m.start())}: {m.group(1)} collates by the locale; compare bytes or code points")
    for m in COLLATE_FACET.finditer(bare):
        problems.append(f"{where(m.start())}: std::collate collates by the locale; compare bytes or code points")
    for m in MULTIBYTE.finditer(bare):
        problems.append(f"{where(m.start())}: {m.group(1)} converts by the locale's multibyte rules; convert "
                        "UTF-8 by fixed rules")
    for m in LOCALE_OBJECT.finditer(bare):
        if not FIXED_LOCALE.match(code, m.end()):
            problems.append(f"{where(m.start())}: std::locale of a name or the environment; leave it classic")
    for m in IMBUE.finditer(bare):
        problems.append(f"{where(m.start())}: imbue gives a stream a locale; leave it classic")
    # The calls are read only in a file with a field that carries L at all.
    for m in FORMAT.finditer(bare) if LOCALE_FIELD.search(code) else ():
        field = LOCALE_FIELD.search(literals(call_arguments(code, m.end() - 1)))
        if field:
            problems.append(f"{where(m.start())}: {m.group(1)} with {field.group(0)} formats by a locale; drop the L")


def main():
    args = sys.argv[1:]
    root = pathlib.Path(args[1]) if args[:1] == ["--root"] and len(args) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = []
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            relative = path.relative_to(root).as_posix()
            if path.suffix not in SUFFIXES or not path.is_file() or any(relative.startswith(e) for e in EXEMPT):
                continue
            if "/node_modules/" in relative or relative.startswith(("build", "tests/e2e/node_modules")):
                continue
            check_file(path, relative, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} call(s) that follow the process's locale (tools/check-locale.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
