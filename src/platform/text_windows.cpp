// The Unicode helpers on Windows, without ICU: a strict UTF-8 decoder, the fixed set of
// White_Space code points, letters and digits by the system's character types, and lower
// case through the system's invariant locale; code pages by the system's own tables.
#include <array>
#include <climits>

#include "platform/text.h"
#include "platform/windows/system.h"

namespace kestrun::platform {

// As ICU does, an invalid sequence is passed by its longest valid start.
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
        return kInvalidCodePoint;
    }
    for (int k = 0; k < trail; ++k, low = 0x80, high = 0xBF) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) return kInvalidCodePoint;
        c = (c << 6) | (byte(i++) & 0x3F);
    }
    return c;
}

bool is_unicode_letter_or_digit(char32_t c) {
    // The system's character types are those of single UTF-16 units: a code point beyond
    // the Basic Multilingual Plane (a supplementary ideograph, an emoji) is none here.
    if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    const auto unit = static_cast<wchar_t>(c);
    WORD type = 0;
    if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return false;
    return (type & (C1_ALPHA | C1_DIGIT)) != 0;
}

bool is_unicode_white_space(char32_t c) {
    static constexpr std::array<char32_t, 9> kSingles = {0x0020, 0x0085, 0x00A0, 0x1680, 0x2028,
                                                        0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A)) return true;
    for (const char32_t single : kSingles)
        if (c == single) return true;
    return false;
}

std::string to_lower(std::string_view text) {
    // The invariant locale's simple case mapping: the same for every user. U+0130 (capital
    // I with dot above) lowers to "i" and a combining dot above, as Unicode's full mapping
    // (ICU's, on Linux) has it.
    std::wstring wide;
    for (const wchar_t unit : windows::to_wide(utf8_lossy(text))) {
        if (unit == L'\u0130') {
            wide += L"i\u0307";
        } else {
            wide += unit;
        }
    }
    return windows::to_utf8(windows::lower_invariant(wide));
}

std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page) {
    if (!::IsValidCodePage(code_page)) return std::nullopt;
    if (bytes.empty()) return std::string();
    if (bytes.size() > INT_MAX) return std::nullopt;
    const int length = static_cast<int>(bytes.size());
    const int units = ::MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (::MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), units) != units) return std::nullopt;
    return windows::to_utf8(wide);
}

}  // namespace kestrun::platform
