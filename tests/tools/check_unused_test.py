#!/usr/bin/env python3
"""The C++ unused check on scratch trees: functions called from another file, through a
pointer, a lambda or a one-line overload, methods called on an object, overrides,
constructors, operators and the listed entry points and seams (with what they call) pass.
A function nothing calls, one only tests call, one only named in a comment or a text, an
overload nothing calls beside a called one, a method nothing calls, one that only calls
itself, a pair that calls only each other, and whatever only dead code reaches (through a
lambda or an override) fail, each named with file and line; so does what only a class
nothing builds runs (its constructor, destructor, overrides and methods), what only an
unused pointer or macro names, and a listed piece that is called again or gone. Classes go
by their qualified names (a dead class beside a live nested one of its name fails); a
lambda a global only holds is no start-up code (what only an unused one calls fails); a
class nothing reached names (one only tests use, a class of data too) fails, and so does an
override of a virtual of ours that only tests call; an override of a library's virtual is
the library's to call."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-unused.py"


def run(tree):
    with scratch_folder() as scratch:
        write_tree(scratch, tree)
        done = subprocess.run([sys.executable, str(CHECK), "--root", scratch], capture_output=True, text=True)
        return done.returncode, [line.split(" is ")[0] for line in done.stdout.splitlines() if ": " in line]


GOOD = {
    "src/alpha/a.h": "namespace k {\nint trim(int a);\nint trim(int a, int b);\nvoid handler(int);\n"
                     "class Box {\npublic:\n  Box();\n  ~Box();\n  int size() const;\n  bool operator==(const Box&) const;\n"
                     "};\n}\n",
    "src/alpha/a.cpp": '#include "alpha/a.h"\nnamespace k {\nint trim(int a) { return trim(a, 0); }\n'
                       "int trim(int a, int b) { return a + b; }\nvoid handler(int) {}\nBox::Box() {}\nBox::~Box() {}\n"
                       "int Box::size() const { return 1; }\nbool Box::operator==(const Box&) const { return true; }\n}\n",
    "src/beta/b.cpp": '#include "alpha/a.h"\nnamespace k {\nstruct Base { virtual void run() = 0; };\n'
                      "struct Job : Base { void run() override {} };\n"
                      "void use(Base& b) { b.run(); }\n"
                      "int main() { Box box; auto f = &handler; auto g = [] { return trim(1); };\n"
                      "  use(*new Job);\n  return box.size() + g(); }\n}\n",
    # Listed: an entry point found by name, a seam and what only it calls.
    "src/platform/io_module_entry_linux.cpp": 'extern "C" void* kestrun_io_module_open() { return nullptr; }\n',
    "src/account/api_key_crypto.cpp": "static int from_base64(int t) { return t; }\n"
                                      "int decrypt_api_key(int t) { return from_base64(t); }\n",
}

CASES = [
    # (what is added, expected exit code, expected "file:line: name")
    ({}, 0, []),
    # Nothing calls it; only a test calls it; only a comment and a text name it.
    ({"src/gamma/g.cpp": "int orphan() { return 1; }\n// orphan() and texts do not call\n"
                         'const char* t = "later_one()";\nint later_one() { return 2; }\n',
      "src/gamma/g.h": "int only_tested();\n",
      "src/gamma/g2.cpp": '#include "gamma/g.h"\nint only_tested() { return 3; }\n',
      "tests/gamma/g_test.cpp": '#include "gamma/g.h"\nint t() { return only_tested() + orphan(); }\n'}, 1,
     ["src/gamma/g.cpp:1: orphan", "src/gamma/g.cpp:4: later_one", "src/gamma/g2.cpp:2: only_tested"]),
    # An overload nothing calls beside a called one; a method nothing calls; recursion only.
    ({"src/gamma/g.cpp": "int pick(int a) { return a; }\nint pick(int a, int b, int c) { return a + b + c; }\n"
                         "int first = pick(1);\n"
                         "struct Tool { int unused_method() const; int used() const { return 1; } };\n"
                         "int Tool::unused_method() const { return 0; }\nint second = Tool{}.used();\n"
                         "int loop(int n) {\n  return n == 0 ? 0 : loop(n - 1);\n}\n"}, 1,
     ["src/gamma/g.cpp:2: pick", "src/gamma/g.cpp:5: unused_method", "src/gamma/g.cpp:7: loop"]),
    # What only dead functions call is dead too, down the chain.
    ({"src/gamma/g.cpp": "static int leaf() { return 1; }\nstatic int middle() { return leaf(); }\n"
                         "int top() { return middle(); }\n"}, 1,
     ["src/gamma/g.cpp:1: leaf", "src/gamma/g.cpp:2: middle", "src/gamma/g.cpp:3: top"]),
    # Dead code is what the roots (the entry, the listed pieces, the tables) do not reach: a
    # pair that calls only each other, a lambda's calls inside a dead function, and what an
    # override calls when only dead code calls it through its base.
    ({"src/gamma/g.cpp": "int pong(int n);\nint ping(int n) { return n ? pong(n - 1) : 0; }\n"
                         "int pong(int n) { return n ? ping(n - 1) : 1; }\n"
                         "static int inner() { return 1; }\n"
                         "int outer() {\n  auto f = [] { return inner(); };\n  return f();\n}\n"
                         "struct Step { virtual int go() = 0; };\n"
                         "static int helper() { return 2; }\nstruct Walk : Step {\n  int go() override { return helper(); }\n};\n"
                         "int drive(Step& s) { return s.go(); }\n"}, 1,
     ["src/gamma/g.cpp:10: helper", "src/gamma/g.cpp:11: Walk", "src/gamma/g.cpp:12: go", "src/gamma/g.cpp:14: drive",
      "src/gamma/g.cpp:2: ping", "src/gamma/g.cpp:3: pong", "src/gamma/g.cpp:4: inner", "src/gamma/g.cpp:5: outer",
      "src/gamma/g.cpp:9: Step", "src/gamma/g.cpp:9: go"]),
    # What only a class nothing builds runs is dead: its constructor's and destructor's
    # calls, an override called through a base that a built class shares, a method named
    # like a built class's; so is what only an unused pointer or macro names.
    ({"src/gamma/g.cpp": "static int set_up() { return 1; }\nstatic int tear_down() { return 2; }\n"
                         "class Never {\npublic:\n  Never() { set_up(); }\n  ~Never() { tear_down(); }\n};\n"},
     1, ["src/gamma/g.cpp:1: set_up", "src/gamma/g.cpp:2: tear_down", "src/gamma/g.cpp:3: Never"]),
    ({"src/gamma/g.cpp": "struct Step {\n  virtual ~Step() = default;\n  virtual int go() = 0;\n};\n"
                         "static int ghost_step() { return 2; }\nstatic int ghost_size() { return 3; }\n"
                         "struct Ghost : Step {\n  int go() override { return ghost_step(); }\n"
                         "  int size() const { return ghost_size(); }\n};\n"
                         "struct Live : Step {\n  int go() override { return 1; }\n};\n"
                         "int drive() {\n  Live live;\n  Step& step = live;\n  return step.go();\n}\n"
                         "int driven = drive();\n"},
     1, ["src/gamma/g.cpp:5: ghost_step", "src/gamma/g.cpp:6: ghost_size", "src/gamma/g.cpp:7: Ghost",
         "src/gamma/g.cpp:8: go", "src/gamma/g.cpp:9: size"]),
    ({"src/gamma/g.cpp": "static int pointed() { return 3; }\nstatic int (*const kUnusedPointer)() = &pointed;\n"
                         "static int expanded() { return 4; }\n#define UNUSED_MACRO() expanded()\n"
                         "struct Entry {\n  const char* name;\n  int (*run)();\n};\n"
                         "static int tabled() { return 5; }\nconst Entry kUnusedTable[] = {{\"t\", &tabled}};\n"},
     1, ["src/gamma/g.cpp:1: pointed", "src/gamma/g.cpp:3: expanded", "src/gamma/g.cpp:5: Entry",
         "src/gamma/g.cpp:9: tabled"]),
    # A class reached code builds runs its constructor, its destructor (one declared with its
    # object too) and the override a base pointer calls; a used pointer or macro reaches
    # what it names.
    ({"src/gamma/g.cpp": "#include <memory>\nstatic int built() { return 1; }\nstatic int through_base() { return 2; }\n"
                         "static int pointed() { return 3; }\nstatic int expanded() { return 4; }\n"
                         "static int cleaned() { return 5; }\n#define EXPANDED() expanded()\n"
                         "static int (*const kPointer)() = &pointed;\n"
                         "struct Shape {\n  virtual ~Shape() = default;\n  virtual int area() const = 0;\n};\n"
                         "class Square : public Shape {\npublic:\n  Square() { built(); }\n"
                         "  int area() const override { return through_base(); }\n};\n"
                         "int measure() {\n  struct Guard {\n    ~Guard() { cleaned(); }\n  } guard;\n"
                         "  auto square = std::make_unique<Square>();\n  const Shape& shape = *square;\n"
                         "  return shape.area() + kPointer() + EXPANDED();\n}\n"
                         "int measured = measure();\n"},
     0, []),
    # Classes are told apart by their qualified names: a namespace's class nothing reached
    # names is dead, with its methods and what they call, though a class nested in a live
    # one shares its name (the nested one is what its enclosing class's code names)...
    ({"src/gamma/g.cpp": "namespace k {\nstatic int dead_read() { return 1; }\nstatic int live_read() { return 2; }\n"
                         "class Reader {\npublic:\n  int read() const { return dead_read(); }\n};\n"
                         "struct Parser {\n  struct Reader {\n    int read() const { return live_read(); }\n  };\n"
                         "  int parse() const { return Reader{}.read(); }\n};\n"
                         "int parsed = Parser{}.parse();\n}\n"},
     1, ["src/gamma/g.cpp:2: dead_read", "src/gamma/g.cpp:4: Reader", "src/gamma/g.cpp:6: read"]),
    # ...while a nested class named with its qualifier, and the namespace's where no nested
    # one hides it, are both reached.
    ({"src/gamma/g.cpp": "namespace k {\nstatic int outer_read() { return 1; }\nstatic int inner_read() { return 2; }\n"
                         "class Reader {\npublic:\n  int read() const { return outer_read(); }\n};\n"
                         "struct Parser {\n  struct Reader {\n    int read() const { return inner_read(); }\n  };\n};\n"
                         "int both() {\n  Reader outer;\n  Parser::Reader inner;\n  return outer.read() + inner.read();\n}\n"
                         "int used = both();\n}\n"},
     0, []),
    # A lambda a global only holds runs when something calls it, not as the program starts:
    # what only an unused one calls is dead. One called where it is written, and a
    # capture's initialiser, run at the start; one a reached function calls runs then.
    ({"src/gamma/g.cpp": "static int helper() { return 1; }\nstatic const auto kUnusedCall = [] { return helper(); };\n"
                         "static int started() { return 2; }\nstatic const int kAtStart = [] { return started(); }();\n"
                         "static int captured() { return 3; }\n"
                         "static const auto kCaptures = [value = captured()] { return value; };\n"
                         "static int called() { return 4; }\nstatic const auto kCalled = [](int n) {\n  return called() + n;\n};\n"
                         "int call_it() { return kCalled(1); }\nint result = call_it();\n"},
     1, ["src/gamma/g.cpp:1: helper"]),
    # A class only tests use is dead, a class of data too...
    ({"src/gamma/g.h": "struct Options {\n  int depth = 0;\n};\n",
      "tests/gamma/g_test.cpp": '#include "gamma/g.h"\nint t() { Options o; return o.depth; }\n'},
     1, ["src/gamma/g.h:1: Options"]),
    # ...and so is an override of a virtual of ours that only tests call (the product builds
    # its class but never calls the virtual), with the virtual and what the override calls.
    ({"src/gamma/g.h": "struct Clock {\n  virtual ~Clock() = default;\n  virtual int now() const = 0;\n};\n"
                       "Clock& system_clock();\n",
      "src/gamma/g.cpp": '#include "gamma/g.h"\nstatic int read_clock() { return 4; }\n'
                         "struct SystemClock : Clock {\n  int now() const override { return read_clock(); }\n};\n"
                         "Clock& system_clock() {\n  static SystemClock clock;\n  return clock;\n}\n"
                         "int started = (system_clock(), 0);\n",
      "tests/gamma/g_test.cpp": '#include "gamma/g.h"\nint t() { return system_clock().now(); }\n'},
     1, ["src/gamma/g.cpp:2: read_clock", "src/gamma/g.cpp:4: now", "src/gamma/g.h:3: now"]),
    # An override of a library's virtual (no base of ours declares it) is the library's to
    # call, with its class: what it calls is reached.
    ({"src/gamma/g.cpp": "#include <streambuf>\nstatic int flushed() { return 1; }\n"
                         "struct Sink : std::streambuf {\n  int overflow(int c) override { return flushed() + c; }\n};\n"
                         "int made() {\n  Sink sink;\n  return 0;\n}\nint done = made();\n"},
     0, []),
    # A listed piece that a product file calls, or that is gone from its file, must leave the list.
    ({"src/shell/secrets.cpp": "int unregister_secret(int c) { return c; }\nint user = unregister_secret(1);\n"}, 1,
     ["src/shell/secrets.cpp:set_index_build_hook:", "src/shell/secrets.cpp:unregister_secret:"]),
    ({"src/shell/secrets.cpp": "int register_secret(int c) { return c; }\nint user = register_secret(1);\n"}, 1,
     ["src/shell/secrets.cpp:set_index_build_hook:", "src/shell/secrets.cpp:unregister_secret:"]),
]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
