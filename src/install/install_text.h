#pragma once
// Texts the installers put into log lines and errors: cut messages and time stamps.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::install {

// The first `count` Unicode scalar values of a UTF-8 text, never cutting a sequence.
std::string first_chars(std::string_view text, size_t count);

// UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as the value needs.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Writes one line to standard error, where the installers' console notices go.
void stderr_line(std::string_view line);

}  // namespace kestrun::install
