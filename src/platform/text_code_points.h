#pragma once
// The one system-specific step of walking UTF-8 text (text.cpp with ICU, text_windows.cpp
// without): the shared helpers in text_common.cpp are built on it.
#include <cstddef>
#include <string_view>

namespace kestrun::platform {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `i` and moves past it. An invalid sequence answers
// kInvalidCodePoint and moves past its longest valid start ("maximal subpart").
char32_t next_code_point(std::string_view text, size_t& i);

}  // namespace kestrun::platform
