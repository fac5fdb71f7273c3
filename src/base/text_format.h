#pragma once
// Small texts shared by every floor: elapsed times, HTTP statuses, quoted values, sizes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun {

// The largest fitting unit with full precision and trailing zeros dropped:
// "3.25s", "870ms", "1.5µs", "12ns", "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);
// The time since `start` in that form.
std::string elapsed_since(std::chrono::steady_clock::time_point start);

// "404 Not Found"; a status without a standard phrase: "599 <unknown status code>".
std::string http_status_text(long status);
// A success: 200 to 299.
bool is_http_success(long status);

// A text in double quotes with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\u{1b}"), as diagnostics show values.
std::string debug_quoted(std::string_view text);

// A limit's size: "32 MiB", "512 KiB", or the bytes when neither divides it.
std::string size_text(uint64_t bytes);

}  // namespace kestrun
