/*
 * Converts between bytes and hexadecimal digits, and undoes percent escapes with the same digit
 * lookup. Whole-string hex is all or nothing, while percent decoding cannot fail and copies what
 * is not an escape.
 */
#include "base/hex.h"

namespace kestrun {

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::optional<char> percent_escape_at(std::string_view text, size_t at) {
    // Both digits must lie inside the text: in "%4" at 0, 0 + 2 reaches the size 2, so there is no
    // escape.
    if (at >= text.size() || text[at] != '%' || at + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[at + 1]);
    const int low = hex_digit_value(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<char>((high << 4) | low);
}

std::string percent_decoded(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (const auto escaped = percent_escape_at(text, i)) {
            out += *escaped;
            // With the loop's own step this passes all three characters. The decoded byte is not
            // looked at again, so "%2541" becomes "%41" and "%2B" stays a plus even under
            // PlusSign::Space.
            i += 2;
        } else {
            out += text[i] == '+' && plus == PlusSign::Space ? ' ' : text[i];
        }
    }
    return out;
}

}  // namespace kestrun
