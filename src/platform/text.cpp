/*
 * Decodes UTF-8 with ICU to repair, split, trim and lower-case text. U8_NEXT moves the index past
 * each code point and gives a negative value for an invalid sequence. utf8_lossy replaces such a
 * sequence, while splitting and trimming keep its bytes as part of a word.
 */
#include "platform/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace kestrun::platform {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // For "a\xFFb" the middle byte becomes the three of U+FFFD, so 3 bytes grow to 5, past
        // what was reserved.
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

namespace {

// Walks a UTF-8 text code point by code point; invalid bytes count as non-space.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        f(static_cast<size_t>(start), static_cast<size_t>(i), c >= 0 && is_unicode_white_space(static_cast<char32_t>(c)));
    }
}

}  // namespace

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool in_word = false;
    for_each_code_point(text, [&](size_t start, size_t end, bool space) {
        if (space) {
            if (in_word) words.push_back(std::move(current));
            // A moved-from string has an unspecified value; clearing makes it empty for the next
            // word.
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
    // text.size() stands for "no word seen yet", since a code point starts below it. "  ab " gives
    // first 2 and last 4, so 2 bytes are kept; white space alone gives an empty string.
    size_t first = text.size();
    size_t last = 0;
    for_each_code_point(text, [&](size_t start, size_t end, bool space) {
        if (space) return;
        if (first == text.size()) first = start;
        last = end;
    });
    if (first == text.size()) return {};
    return std::string(text.substr(first, last - first));
}

std::string to_lower(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale turns "I" into "i" even where Turkish rules would give a dotless one.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace kestrun::platform
