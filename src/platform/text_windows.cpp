// The Unicode helpers on Windows, without ICU: a strict UTF-8 decoder, the fixed set of
// White_Space code points, and lower case through the system's invariant locale.
#include <array>

#include "platform/text.h"
#include "platform/windows/system.h"

namespace kestrun::platform {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `i` and moves past it. An invalid sequence answers kInvalid
// and moves past its longest valid start ("maximal subpart"), as ICU does.
char32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    int trail = 0;
    char32_t c = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first trail byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2, c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3, c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return kInvalid;
    }
    for (int k = 0; k < trail; ++k, low = 0x80, high = 0xBF) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) return kInvalid;
        c = (c << 6) | (byte(i++) & 0x3F);
    }
    return c;
}

// Walks a UTF-8 text code point by code point; invalid bytes count as non-space.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = next_code_point(text, i);
        f(start, i, c != kInvalid && is_unicode_white_space(c));
    }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        if (next_code_point(bytes, i) == kInvalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    static constexpr std::array<char32_t, 9> kSingles = {0x0020, 0x0085, 0x00A0, 0x1680, 0x2028,
                                                        0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A)) return true;
    for (const char32_t single : kSingles)
        if (c == single) return true;
    return false;
}

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool in_word = false;
    for_each_code_point(text, [&](size_t start, size_t end, bool space) {
        if (space) {
            if (in_word) words.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            current.append(text.substr(start, end - start));
            in_word = true;
        }
    });
    if (in_word) words.push_back(std::move(current));
    return words;
}

std::string trim_white_space(std::string_view text) {
    size_t first = text.size(), last = 0;
    for_each_code_point(text, [&](size_t start, size_t end, bool space) {
        if (space) return;
        if (first == text.size()) first = start;
        last = end;
    });
    if (first == text.size()) return {};
    return std::string(text.substr(first, last - first));
}

std::string to_lower(std::string_view text) {
    // The invariant locale's simple case mapping: the same for every user.
    std::wstring wide = windows::to_wide(utf8_lossy(text));
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    std::wstring lower(wide.size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), length, lower.data(), length, nullptr,
                        nullptr, 0) != length)
        return windows::to_utf8(wide);
    return windows::to_utf8(lower);
}

}  // namespace kestrun::platform
