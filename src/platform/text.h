#pragma once
// Unicode helpers for texts that come from outside: child output, command lines, URLs,
// names the user gives. Linux answers with ICU (text_linux.cpp), Windows with its own
// national-language functions (text_windows.cpp); text_common.cpp is shared.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::platform {

// What next_code_point answers for an invalid sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the UTF-8 code point at byte `i` of `text` and moves `i` past it. An invalid
// sequence answers kInvalidCodePoint and moves past its longest valid start ("maximal
// subpart"), so a walk never stops early: `for (size_t i = 0; i < text.size();)`.
char32_t next_code_point(std::string_view text, size_t& i);

// True for a Unicode letter or digit: the Alphabetic property, or a number of the general
// categories Nd, Nl or No (é, 中, ٣, ², Ⅻ; not _, €, U+3000 or an emoji).
bool is_unicode_letter_or_digit(char32_t c);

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

// Bytes of a Windows code page (1252, 1251, 932, 10000...) as UTF-8, the same in every
// locale; nothing when the system cannot convert that code page. Bytes the code page does
// not define become a substitute character.
std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page);

}  // namespace kestrun::platform
