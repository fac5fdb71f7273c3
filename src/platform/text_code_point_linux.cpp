// One UTF-8 code point, by ICU's decoding macro: it needs ICU's header, not its library, so
// a program that only decodes (the watchdog, through utf8_lossy) does not load ICU.
#include <unicode/utf8.h>

#include "platform/text.h"

namespace kestrun::platform {

char32_t next_code_point(std::string_view text, size_t& i) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    auto at = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(s, at, length, c);
    i = static_cast<size_t>(at);
    return c < 0 ? kInvalidCodePoint : static_cast<char32_t>(c);
}

}  // namespace kestrun::platform
