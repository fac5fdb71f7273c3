#pragma once
// The io module, "kestrun-io.so" beside the executable: the part of the panel that speaks
// HTTP (libcurl), reads and writes archives (libarchive), asks the desktop's services (the
// Secret Service through libsecret, GIO's default handlers, GLib's key files), knows the
// Unicode tables and the host's time zone (ICU) and hashes and ciphers (OpenSSL's
// libcrypto). Those libraries and the fifty or so they pull in cost the panel's start more
// time and memory than everything else it maps, while nothing at start uses them; so the panel module
// links none of them and opens the io module at the first call that needs it
// (io_module_table.h). Where those parts are linked in (the tests, the Windows build)
// there is nothing to open and every answer here is a success.
#include <filesystem>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

inline constexpr std::string_view kIoModuleFile = "kestrun-io.so";

// Where the io module is; the host sets it at start, before any call reaches the module.
void set_io_module_path(const std::filesystem::path& path);

// Whether the io parts are a module of their own, opened at first use.
bool io_module_separate();

// Opens the module now if no call has yet; the loader's message when it cannot be opened
// (also for every later call: the module is tried once).
Status load_io_module();

}  // namespace kestrun::platform
