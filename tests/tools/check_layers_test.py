#!/usr/bin/env python3
"""The layer check on scratch trees: a clean tree passes; an include against the floors,
one between areas of the same floor, a folder on no floor, any of nlohmann's own JSON
readers outside base/ (also through an alias or a template parameter), an outside header
out of its files or on no list and a use of another
area's `detail` names fail, naming file and line."""
import pathlib
import subprocess
import sys

from planted import judge, scratch_folder, write_tree

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-layers.py"


def run(tree):
    with scratch_folder() as scratch:
        src = pathlib.Path(scratch) / "src"
        write_tree(src, tree)
        done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)
        return done.returncode, [line for line in done.stdout.splitlines() if line]


README = "# Source\n\nFloors: base → platform → shell → gateway → alpha, beta → app\n"
GOOD = {
    "README.md": README,
    "base/outcome.h": "#pragma once\n#include <string>\n",
    "platform/files.h": '#pragma once\n#include "base/outcome.h"\n#include <nlohmann/json.hpp>\n',
    "alpha/a.cpp": '#include "alpha/a.h"\n#include "platform/files.h"\n#include "shell/x.h"\n',
    "app/commands.cpp": '#include "alpha/a.h"\n#include "beta/b.h"\n',
    "main.cpp": '#include "app/commands.h"\n',
}

CASES = [
    # (what is added, expected exit code, expected lines)
    ({}, 0, []),
    ({"platform/files.cpp": '#include "base/outcome.h"\n\n#include "shell/logs.h"\n'}, 1,
     ['src/platform/files.cpp:3: platform may not include shell/ (#include "shell/logs.h")']),
    ({"alpha/a.h": '#pragma once\n#  include "beta/b.h"\n'}, 1,
     ['src/alpha/a.h:2: alpha may not include beta/ (#  include "beta/b.h")']),
    ({"shell/deep/x.cpp": '#include "app/commands.h"\n'}, 1,
     ['src/shell/deep/x.cpp:1: shell may not include app/ (#include "app/commands.h")']),
    ({"gamma/g.cpp": '#include "base/outcome.h"\n'}, 1,
     ["src/gamma/g.cpp:1: the folder gamma/ is on no floor of src/README.md"]),
    ({"base/json_limits.h": "auto v = J::parse(t);\nauto w = json::parse(t);\n",
      "alpha/j.cpp": "// not json::parse, but parse_json_limited\nauto r = parse_json_limited(t);\n"}, 0, []),
    ({"alpha/j.cpp": "auto a = json::parse(t, nullptr, false);\nauto b = nlohmann::json::parse(t);\n"
                     "auto c = ordered_json::parse(t); // the depth limit\n",
      "main.cpp": "auto d = nlohmann::ordered_json::parse(t);\n"}, 1,
     [f"src/{f}: a raw json::parse outside base/: read JSON with parse_json_limited (base/json_limits.h)"
      for f in ("alpha/j.cpp:1", "alpha/j.cpp:2", "alpha/j.cpp:3", "main.cpp:1")]),
    # Every other reader of nlohmann's: the events, the check, the binary forms, a stream.
    ({"alpha/j.cpp": "ordered_json::sax_parse(t, &b);\n"
                     "bool ok = json::accept(t);\n"
                     "auto c = json::from_cbor(bytes);\n"
                     "auto m = nlohmann::ordered_json::from_msgpack(bytes);\n"
                     "auto u = J::from_ubjson(bytes); auto d = J::from_bjdata(bytes);\n"
                     "auto b = J::from_bson(bytes);\n"
                     "json settings;\nstream >> settings;\n"
                     "file >> config_json;\n"
                     "nlohmann::operator>>(in, value_json);\n",
      "beta/shift.cpp": "int low = bits >> 4;\njson v;\nauto h = (acc >> shift) & 0xff;\n"}, 1,
     [f"src/alpha/j.cpp:{n}: a raw json::parse outside base/: read JSON with parse_json_limited "
      "(base/json_limits.h)" for n in (1, 2, 3, 4, 5, 6, 8, 9, 10)]),
    # Outside libraries only in their own files: a planted include above the platform
    # layer, one in a platform file that is not the library's, one in the entry.
    ({"platform/archive_file.cpp": "#include <archive.h>\n#include <archive_entry.h>\n",
      "platform/http_client_curl.cpp": "#include <curl/curl.h>\n",
      "platform/text_linux.cpp": "#include <unicode/uchar.h>\n"}, 0, []),
    ({"alpha/a.cpp": '#include "alpha/a.h"\n#include <archive.h>\n',
      "platform/files.cpp": '#include "base/outcome.h"\n#include <curl/curl.h>\n',
      "platform/deep/archive_file.cpp": "#include <archive_entry.h>\n",
      "main.cpp": '#include <openssl/evp.h>\n#include "unicode/utf8.h"\n#include <gtk/gtk.h>\n'
                  "#include <libsecret/secret.h>\n#include <gio/gio.h>\n"}, 1,
     ["src/alpha/a.cpp:2: libarchive is included only by platform/archive_*.cpp, platform/io_module_table.h "
      "(#include <archive.h>)",
      "src/main.cpp:1: OpenSSL is included only by platform/cipher_linux.cpp, platform/sha256_linux.cpp, "
      "platform/io_module_table.h (#include <openssl/evp.h>)",
      "src/main.cpp:2: ICU is included only by platform/text_linux.cpp, platform/text_code_point_linux.cpp, "
      'platform/time_zone_linux.cpp (#include "unicode/utf8.h")',
      "src/main.cpp:3: GTK/WebKitGTK is included only by host/desktop_window_gtk.cpp, host/page_probe.h "
      "(#include <gtk/gtk.h>)",
      "src/main.cpp:4: libsecret is included only by platform/keyring_linux.cpp (#include <libsecret/secret.h>)",
      "src/main.cpp:5: GLib/GIO is included only by platform/autostart_keyfile_linux.cpp, "
      "platform/desktop_linux.cpp (#include <gio/gio.h>)",
      "src/platform/deep/archive_file.cpp:1: libarchive is included only by platform/archive_*.cpp, "
      "platform/io_module_table.h (#include <archive_entry.h>)",
      "src/platform/files.cpp:2: libcurl is included only by platform/http_client_curl.cpp "
      "(#include <curl/curl.h>)"]),
    # Every outside header is on a list: the C++ library, {fmt} and nlohmann-json anywhere,
    # the system's headers in platform/, each library in its files. Any other is refused,
    # known or not: Brotli out of its file, zlib and SQLite (on no list), a system header
    # above the platform layer.
    ({"gateway/g.cpp": "#include <string>\n#include <fmt/format.h>\n#include <nlohmann/json.hpp>\n",
      "platform/p_linux.cpp": "#include <unistd.h>\n#include <sys/socket.h>\n",
      "platform/p_windows.cpp": "#include <windows.h>\n",
      "platform/p.cpp": '#include "p_local.h"\n', "platform/p_local.h": "#include <vector>\n"}, 0, []),
    ({"gateway/g.cpp": "#include <string>\n#include <brotli/decode.h>\n#include <zlib.h>\n"
                       '#include "sqlite3.h"\n#include <unistd.h>\n#include <windows.h>\n'}, 1,
     ["src/gateway/g.cpp:2: Brotli is included only by host/frontend.cpp (#include <brotli/decode.h>)",
      "src/gateway/g.cpp:3: an outside header on no list of tools/check-layers.py: list it there with the files "
      "that may include it (#include <zlib.h>)",
      "src/gateway/g.cpp:4: an outside header on no list of tools/check-layers.py: list it there with the files "
      'that may include it (#include "sqlite3.h")',
      "src/gateway/g.cpp:5: POSIX/Linux is included only by platform/ (#include <unistd.h>)",
      "src/gateway/g.cpp:6: the Windows API is included only by platform/ (#include <windows.h>)"]),
    # A reader reached through an alias (in another file, or an alias of an alias) or a
    # template parameter; a class's own accept() and parse() of a type that is no json pass.
    ({"base/doc.h": "using Doc = nlohmann::json;\n",
      "alpha/j.cpp": "using Record = Doc;\nauto a = Doc::parse(t);\nauto b = Record::accept(t);\n"
                     "template <typename T, class J>\nJ read(T t) { return J::parse(t); }\n"
                     "Doc value;\nin >> value;\n",
      "beta/b.cpp": "Socket Server::accept() { return {}; }\nauto u = Url::parse(t);\n"}, 1,
     [f"src/alpha/j.cpp:{n}: a raw json::parse outside base/: read JSON with parse_json_limited "
      "(base/json_limits.h)" for n in (2, 3, 5, 7)]),
    # An area's own detail names, base's inside base/, and nlohmann's are fine.
    ({"alpha/a.cpp": "namespace kestrun::alpha::detail { int x; }\nint y = detail::x;\n",
      "base/j.h": "namespace kestrun::detail { int b; }\nint c = detail::b + nlohmann::detail::z;\n",
      "shell/s.cpp": "int z = shell::detail::x; // beta::detail::x\n"}, 0, []),
    # Another area's: qualified by its name, base's by kestrun::, or bare where the area has
    # no detail namespace of its own.
    ({"beta/b.cpp": "auto t = alpha::detail::x;\nauto u = kestrun::detail::b;\nauto v = detail::b;\n",
      "app/commands.cpp": "auto w = config::detail::x; auto k = kestrun::alpha::detail::y;\n"}, 1,
     ["src/app/commands.cpp:1: alpha::detail:: names are alpha/'s own: declare what app/ uses in alpha/'s "
      "public header",
      "src/beta/b.cpp:1: alpha::detail:: names are alpha/'s own: declare what beta/ uses in alpha/'s public header",
      "src/beta/b.cpp:2: kestrun::detail:: names are base/'s own: declare what beta/ uses in base/'s public header",
      "src/beta/b.cpp:3: detail:: here can only be base/'s, which is base/'s own: declare what beta/ uses in "
      "base/'s public header"]),
]


def main():
    return judge(CASES, GOOD, run)


if __name__ == "__main__":
    sys.exit(main())
