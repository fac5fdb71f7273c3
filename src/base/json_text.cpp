/*
 * Holds the UTF-8 and JSON value checks that reading and writing JSON rest on. Decoding a long
 * string writes its escapes through encode_utf8 and then runs is_valid_utf8 over the whole result.
 * The pretty writer walks the value with check_strings_utf8 first, because its serializer would
 * otherwise replace bad bytes instead of failing. The functions keep no state between calls.
 */
#include "base/json_text.h"

#include <algorithm>

namespace kestrun {

std::size_t encode_utf8(char32_t code, char* out) {
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    // For U+20AC the top 4 bits give E2, the middle 6 give 82 and the low 6 give AC.
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and F5 upward would pass U+10FFFF, so neither
    // range starts a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::size_t utf8_incomplete_tail(std::string_view bytes) {
    // A character has at most four bytes, so an unfinished one shows at most three.
    const std::size_t look = std::min<std::size_t>(3, bytes.size());
    for (std::size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t needed = sequence_length(byte);
        // A tail of E2 82 meets the lead at back = 2 with 3 needed, so 2 is returned; with AC
        // added, back is 3 and nothing is held back.
        return needed > back ? back : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t cp = 0;
        // The smallest code point that needs this length; a lower one is an overlong form, as C0
        // 80 decodes to 0, below 0x80.
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop below, which reads the continuation bytes without a bounds
        // check.
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

namespace detail {

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

std::string bom_message() { return "byte-order mark is not allowed at line 1, column 1"; }

namespace {

// Recurses once per nesting level with no limit of its own, so the pretty writer tests the depth
// before calling it. The first bad string or member name ends the walk.
template <class J>
Status check_strings(const J& value) {
    if (value.is_string()) {
        if (!is_valid_utf8(value.template get_ref<const std::string&>())) return fail("text is not valid UTF-8");
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!is_valid_utf8(it.key())) return fail("member name is not valid UTF-8");
            TRY(check_strings(it.value()));
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            TRY(check_strings(item));
        }
    }
    return {};
}

}  // namespace

Status check_strings_utf8(const json& value) { return check_strings(value); }
Status check_strings_utf8(const ordered_json& value) { return check_strings(value); }

}  // namespace detail

bool strictly_equal(const json& a, const json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Signed and unsigned storage of the same integer.
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const json& u = a.is_number_unsigned() ? a : b;
        const json& s = a.is_number_unsigned() ? b : a;
        const auto sv = s.get<int64_t>();
        // The sign is tested first, since -1 cast to uint64_t would equal 18446744073709551615.
        return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    // Past the integer case, differing types settle it: 1 and 1.0 stop here.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each of a's members in b is enough; b cannot
        // hold an extra one.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !strictly_equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!strictly_equal(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace kestrun
