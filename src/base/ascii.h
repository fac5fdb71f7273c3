#pragma once
// ASCII text: protocol words, header names, hex digits, host names and identifiers. Only
// the letters A–Z and a–z change case and only the blanks given are trimmed; every other
// byte (UTF-8 included) stays as it is, whatever the process's locale. Unicode-aware
// casing and white space are the platform's (platform/text.h).
#include <string>
#include <string_view>

namespace kestrun {

inline constexpr std::string_view kAsciiBlanks = " \t\r\n\f\v";

// Character classes by ASCII rules: a byte outside ASCII belongs to none of them.
constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_is_alpha(char c) { return ascii_is_upper(c) || ascii_is_lower(c); }
constexpr bool ascii_is_alnum(char c) { return ascii_is_alpha(c) || ascii_is_digit(c); }
constexpr bool ascii_is_xdigit(char c) {
    return ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool ascii_is_space(char c) { return kAsciiBlanks.find(c) != std::string_view::npos; }

constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// `text` without the `blanks` at either end.
std::string_view ascii_trim(std::string_view text, std::string_view blanks = kAsciiBlanks);

// Equal when each pair of bytes is equal once lowered as ASCII.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kestrun
