// Invalid UTF-8 made readable, apart from the other text helpers: it needs only the code
// point walk, so a program that uses it alone (the watchdog) loads no Unicode tables.
#include "platform/text.h"

namespace kestrun::platform {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        if (next_code_point(bytes, i) == kInvalidCodePoint) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace kestrun::platform
