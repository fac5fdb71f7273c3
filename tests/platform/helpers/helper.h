#pragma once
// What the helper programs of the platform tests share. A helper is a small program the
// tests start as a second process (a child that prints, holds a lock, listens...); each
// defines helper_main, which the system's entry (linux/helper_entry.cpp,
// windows/helper_entry.cpp) calls with the arguments in UTF-8, standard output and error
// in binary mode. Helpers use the platform layer and standard C++ only.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kestrun::testing::helper {

namespace fs = std::filesystem;

// The helper's work; its answer is the exit code.
int helper_main(const std::vector<std::string>& args);

// A path given in UTF-8.
inline fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Writes `text` into `file` whole (by a rename), so a test watching for it never reads a part.
inline bool publish(const std::string& file, const std::string& text) {
    return platform::write_file_atomically(path_of(file), text).has_value();
}

}  // namespace kestrun::testing::helper
