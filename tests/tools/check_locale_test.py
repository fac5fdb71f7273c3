#!/usr/bin/env python3
"""The locale check on scratch trees: a clean tree passes, src/base and comments are not
read; each planted call whose result follows the locale fails, naming file and line: the
classifiers and case maps (narrow and wide), number reading and writing, named dates,
collation, multibyte conversions, locale objects, imbue and fmt's L, and the calls that
change the process's locale. Fixed locales (classic, "C") and fields without L pass."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-locale.py"


def run(tree):
    with scratch_folder() as scratch:
        write_tree(scratch, tree)
        done = subprocess.run([sys.executable, str(CHECK), "--root", scratch], capture_output=True, text=True)
        return done.returncode, [line.split(": ")[0] + ": " + line.split(": ")[1].split(" ")[0]
                                 for line in done.stdout.splitlines() if line.startswith(("src/", "tests/", "tools/", "platform-windows/"))]


GOOD = {
    # base/ holds the ASCII forms and may use anything.
    "src/base/ascii.cpp": "#include <cctype>\nbool d(char c) { return std::isdigit(c); }\n",
    "src/alpha/a.cpp": (
        '#include "base/ascii.h"\n'
        "// std::toupper(c) and strtod(s) in a comment are not calls\n"
        "/* printf(\"%f\", x); */\n"
        "bool f(char c) { return ascii_is_digit(c) || my_isdigit(c) || text.isdigit(); }\n"
        'auto n = fmt::format("{:.1f} {}", 1.5, std::to_string(42));\n'
        'std::snprintf(buffer, sizeof buffer, "%d items, %s, 100%%", count, name);\n'
        'std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);\n'
        'auto s = std::string("isdigit( and %f in a text");\n'
        "std::from_chars(text.data(), text.data() + text.size(), value);\n"
        # Fixed locales, fields without L, ASCII and explicit Unicode case maps.
        'std::locale c = std::locale::classic();\nstd::locale same;\nauto k = std::locale("C");\n'
        'std::locale with(std::locale::classic(), new Facet);\n'
        'auto w = fmt::format("{:<8} {:>{}} {:#x} {:L<4}", a, b, 4, c, d);\n'
        "wchar_t q = ascii_lower_wide(c);\nauto v = windows::upper_invariant(name);\n"
        "auto m = text.imbued; // a member named like imbue, not a call\n"
        "locale_t own = newlocale(LC_ALL_MASK, \"C.UTF-8\", locale_t{});\n"
    ),
    # A test may set the locale the window sets.
    "tests/alpha/locale_test.cpp": 'void set() { setlocale(LC_ALL, ""); }\n',
}

CASES = [
    # (what is added, expected exit code, expected "file:line: what")
    ({}, 0, []),
    ({"src/beta/b.cpp": "#include <cctype>\n"}, 1, ["src/beta/b.cpp:1: <cctype>"]),
    ({"src/beta/b.cpp": "\nint u(int c) { return std::toupper(c); }\n"}, 1, ["src/beta/b.cpp:2: toupper"]),
    ({"src/beta/b.cpp": "bool s(unsigned char c) { return isspace(c) || ::isalpha(c); }\n"}, 1,
     ["src/beta/b.cpp:1: isspace", "src/beta/b.cpp:1: isalpha"]),
    ({"tests/beta/b_test.cpp": "auto l = std::tolower( c );\n"}, 1, ["tests/beta/b_test.cpp:1: tolower"]),
    ({"tools/t.cpp": "char x = tolower(c);\n"}, 1, ["tools/t.cpp:1: tolower"]),
    ({"src/beta/b.cpp": "double v = std::strtod(p, nullptr);\nauto w = atof(p) + std::stod(s);\n"}, 1,
     ["src/beta/b.cpp:1: strtod", "src/beta/b.cpp:2: atof", "src/beta/b.cpp:2: stod"]),
    ({"src/beta/b.cpp": "double ratio = 0;\nauto a = std::to_string(ratio);\nauto b = std::to_string(2.5);\n"
                        "auto c = std::to_string(static_cast<double>(n) / 3);\n"}, 1,
     ["src/beta/b.cpp:2: to_string", "src/beta/b.cpp:3: to_string", "src/beta/b.cpp:4: to_string"]),
    ({"src/beta/b.cpp": 'std::fprintf(stderr, "took %.1f ms\\n", ms);\n'
                        'std::snprintf(out, n,\n    "%s is %5.2e", a, b);\nprintf("%Lg", x);\n'}, 1,
     ["src/beta/b.cpp:1: fprintf", "src/beta/b.cpp:2: snprintf", "src/beta/b.cpp:4: printf"]),
    ({"src/beta/b.cpp": 'std::strftime(s, n, "%a, %d %b %Y", &t);\nstrftime(s, n, "%c", &t);\n'
                        'out << std::put_time(&t, "%x %X");\nstrftime(s, n, "%Ey", &t);\nstrftime(s, n, "%I %p", &t);\n'},
     1, ["src/beta/b.cpp:1: strftime", "src/beta/b.cpp:2: strftime", "src/beta/b.cpp:3: put_time",
         "src/beta/b.cpp:4: strftime", "src/beta/b.cpp:5: strftime"]),
    ({"src/beta/b.cpp": 'void g() { std::locale::global(std::locale("")); }\n'}, 1,
     ["src/beta/b.cpp:1: std::locale", "src/beta/b.cpp:1: std::locale::global"]),
    # The wide-character classifiers and case maps, in the product and the Windows files.
    ({"src/platform/files_windows.cpp": "#include <cwctype>\nwchar_t l(wchar_t c) { return ::towlower(c); }\n"
                                        "auto u = std::towupper(c);\nbool a = iswalpha(c) || std::iswspace(c);\n",
      "platform-windows/w.cpp": "auto t = towctrans(c, wctrans(\"toupper\"));\n"}, 1,
     ["src/platform/files_windows.cpp:1: <cwctype>", "src/platform/files_windows.cpp:2: towlower",
      "src/platform/files_windows.cpp:3: towupper", "src/platform/files_windows.cpp:4: iswalpha",
      "src/platform/files_windows.cpp:4: iswspace", "platform-windows/w.cpp:1: towctrans",
      "platform-windows/w.cpp:1: wctrans"]),
    # Collation.
    ({"src/beta/b.cpp": "bool less(const char* a, const char* b) { return std::strcoll(a, b) < 0; }\n"
                        "auto n = strxfrm(out, in, size);\nint w = wcscoll(a, b) + _wcsicoll(a, b);\n"
                        "auto& c = std::use_facet<std::collate<char>>(loc);\n"}, 1,
     ["src/beta/b.cpp:1: strcoll", "src/beta/b.cpp:2: strxfrm", "src/beta/b.cpp:3: wcscoll",
      "src/beta/b.cpp:3: _wcsicoll", "src/beta/b.cpp:4: std::collate"]),
    # Multibyte conversions.
    ({"src/beta/b.cpp": "size_t n = std::mbstowcs(out, in, size);\nauto m = wcstombs(out, in, size);\n"
                        "auto r = std::mbrtowc(&w, p, n, &state) + wcrtomb(b, w, &state);\n"}, 1,
     ["src/beta/b.cpp:1: mbstowcs", "src/beta/b.cpp:2: wcstombs", "src/beta/b.cpp:3: mbrtowc",
      "src/beta/b.cpp:3: wcrtomb"]),
    # Locale objects from the environment or a name; imbue; fmt's and std::format's L.
    ({"src/beta/b.cpp": 'std::locale user("");\nout.imbue(std::locale(""));\nauto de = std::locale{name};\n'
                        'auto t = fmt::format(std::locale(), "{:L}", n);\nauto u = std::format("{0:>10.2Lf}", x);\n'
                        'fmt::print(stdout, "{:L}\\n", count);\n'}, 1,
     ["src/beta/b.cpp:1: std::locale", "src/beta/b.cpp:2: std::locale", "src/beta/b.cpp:3: std::locale",
      "src/beta/b.cpp:2: imbue", "src/beta/b.cpp:4: format", "src/beta/b.cpp:5: format",
      "src/beta/b.cpp:6: print"]),
    # wcsftime whatever its format.
    ({"src/beta/b.cpp": 'std::wcsftime(out, n, L"%Y-%m-%d", &t);\n'}, 1, ["src/beta/b.cpp:1: wcsftime"]),
    ({"src/beta/b.cpp": 'int main() { setlocale(LC_ALL, ""); }\n'}, 1, ["src/beta/b.cpp:1: setlocale"]),
]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
