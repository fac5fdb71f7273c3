#pragma once
// Unicode helpers for texts that come from outside: child output, command lines, URLs.
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::platform {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Cuts a UTF-8 text into words at runs of Unicode white space; no quoting of any kind.
std::vector<std::string> split_at_white_space(std::string_view text);

// Removes Unicode white space at both ends of a UTF-8 text.
std::string trim_white_space(std::string_view text);

// Unicode lower-casing, independent of the user's locale.
std::string to_lower(std::string_view text);

// Byte-wise lower-casing with the C library's tolower, for ASCII texts (addresses, hex
// digests); other bytes stay as they are in the C and the UTF-8 locales.
std::string to_lower_bytes(std::string_view text);

}  // namespace kestrun::platform
