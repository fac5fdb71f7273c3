#pragma once
// Texts the installers put into log lines, events and errors: elapsed times, HTTP
// statuses, cut messages and time stamps.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::install {

// The largest fitting unit with full precision and trailing zeros dropped:
// "3.25s", "870ms", "1.5µs", "12ns", "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);
// The time since `start` in that form.
std::string elapsed_since(std::chrono::steady_clock::time_point start);

// "404 Not Found"; a status without a standard phrase: "599 <unknown status code>".
std::string http_status_text(long status);

// The first `count` Unicode scalar values of a UTF-8 text, never cutting a sequence.
std::string first_chars(std::string_view text, size_t count);

// UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as the value needs.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Writes one line to standard error, where the installers' console notices go.
void stderr_line(std::string_view line);

}  // namespace kestrun::install
