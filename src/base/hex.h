#pragma once
// Bytes as hexadecimal digits: digests, keys, random tokens, percent escapes.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrun {

// Lower-case digits, two per byte.
std::string to_hex(std::span<const unsigned char> bytes);

// The value of one hexadecimal digit of either case; -1 for any other byte.
int hex_digit_value(char c);

// The bytes of an even run of hexadecimal digits of either case; nullopt for an odd
// length or any other byte.
std::optional<std::string> from_hex(std::string_view text);

// What a `+` means in percent-encoded text: itself in a URL's path, a space in a query
// (application/x-www-form-urlencoded).
enum class PlusSign { Literal, Space };

// The byte a `%` and two hexadecimal digits (either case) at `at` of `text` stand for; nullopt
// where no such escape begins there.
std::optional<char> percent_escape_at(std::string_view text, size_t at);

// `text` with each `%` and two hexadecimal digits replaced by that byte; a `%` without two
// digits after it stays as it is.
std::string percent_decoded(std::string_view text, PlusSign plus);

}  // namespace kestrun
