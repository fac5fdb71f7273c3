#!/usr/bin/env python3
"""The unique-names check on scratch trees: overloads in one file, a facility's two systems
and the io module's forwarders pass; a helper written in two areas fails, naming both
places, and so does a shared name defined in a file outside its list. Types the same way:
a class, struct or alias defined in two places fails; a class's nested types, a function's
local ones, an alias naming the same type everywhere and a listed pair pass. Bodies: one
body under two names (free functions or methods, whatever their comments, spacing and
parameter names) fails, naming both places; short bodies any two share pass."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-unique-names.py"


def run(tree):
    with scratch_folder() as scratch:
        write_tree(pathlib.Path(scratch) / "src", tree)
        done = subprocess.run([sys.executable, str(CHECK), "--root", scratch], capture_output=True, text=True)
        return done.returncode, [line.strip() for line in done.stdout.splitlines() if line.strip()]


GOOD = {
    "alpha/a.cpp": "namespace {\nint trim(int a) { return a; }\nint trim(int a, int b) { return a + b; }\n}\n",
    "platform/files_linux.cpp": "int read_from(int f) { return f; }\n",
    "platform/files_windows.cpp": "int read_from(int f) { return -f; }\n",
    "platform/keyring_linux.cpp": "int keyring_store(int k) { return k; }\n",
    "platform/io_forward_linux.cpp": "int keyring_store(int k) { return 0; }\n",
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"beta/b.cpp": "namespace {\nint trim(int a) { return a; }\n}\n"}, 1,
     ["trim", "src/alpha/a.cpp:2", "src/alpha/a.cpp:3", "src/beta/b.cpp:2"]),
    ({"gamma/g.cpp": "int keyring_store(int k) { return 1; }\n"}, 1,
     ["keyring_store", "src/gamma/g.cpp:1", "src/platform/io_forward_linux.cpp:1", "src/platform/keyring_linux.cpp:1"]),
    # Types: nested and local ones, one alias of one type, a listed pair, a facility's two systems.
    ({"alpha/t.cpp": "namespace k {\nstruct Outer { struct Options { int a; }; };\nusing Clock = std::chrono::steady_clock;\n"
                     "void f() { struct Row { int x; }; }\n}\n",
      "beta/t.cpp": "namespace k {\nstruct Holder { struct Options { int b; }; };\nusing Clock = std::chrono::steady_clock;\n"
                    "void g() { struct Row { int y; }; }\n}\n",
      "gateway/sandbox_services.h": "namespace k::gateway {\nstruct VmStatus { bool running; };\n}\n",
      "sandbox/qemu/vm.h": "namespace k::sandbox {\nstruct VmStatus { bool running; int pid; };\n}\n",
      "platform/sock_linux.cpp": "namespace k {\nclass Sock { int fd; };\n}\n",
      "platform/sock_windows.cpp": "namespace k {\nclass Sock { void* h; };\n}\n"}, 0, []),
    # A class written twice, a struct and an alias of one name, one alias name for two types.
    ({"alpha/scratch.h": "namespace k::alpha {\nclass TempFolder { int p; };\nstruct Limits { int a; };\n"
                         "using Clock = std::chrono::steady_clock;\n}\n",
      "beta/scratch.cpp": "namespace k::beta {\nnamespace {\nclass TempFolder { int q; };\n}\n"
                          "using Limits = std::pair<int, int>;\nusing Clock = std::chrono::system_clock;\n}\n"}, 1,
     ["Clock", "src/alpha/scratch.h:4", "src/beta/scratch.cpp:6",
      "Limits", "src/alpha/scratch.h:3", "src/beta/scratch.cpp:5",
      "TempFolder", "src/alpha/scratch.h:2", "src/beta/scratch.cpp:3"]),
    # One body under two names, a free function's copied into a class: comments, spacing and
    # parameter names aside. Short bodies shared by many pass.
    ({"alpha/key.cpp": "namespace k {\nstd::string new_token() {\n    unsigned char bytes[32];\n"
                       "    if (!fill_random(bytes)) std::abort();  // none: refuse\n    return to_hex(bytes);\n}\n"
                       "bool trimmed(int count) {\n    for (int i = 0; i < count; ++i) step(i);\n    return count > 0;\n}\n"
                       "int first(int a) { return a; }\n}\n",
      "beta/key.cpp": "namespace k {\nstd::string fresh_key() {\n    unsigned char bytes [32];\n"
                      "    if (! fill_random(bytes))\n        std::abort();\n    return to_hex(bytes);\n}\n"
                      "struct Walker {\n    bool walk(int n) { for (int i = 0; i < n; ++i) step(i); return n > 0; }\n};\n"
                      "int second(int b) { return b; }\n}\n"}, 1,
     ["fresh_key, new_token have one body", "src/alpha/key.cpp:2", "src/beta/key.cpp:2",
      "trimmed, walk have one body", "src/alpha/key.cpp:7", "src/beta/key.cpp:9"]),
]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
