// The text helpers for every system; the Unicode tables behind `next_code_point` and
// `is_unicode_white_space` are each system's own.
#include <fmt/format.h>


#include "platform/text.h"

namespace kestrun::platform {

namespace {

// Walks a UTF-8 text code point by code point; invalid bytes count as non-space.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = next_code_point(text, i);
        f(start, i, c != kInvalidCodePoint && is_unicode_white_space(c));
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

}  // namespace kestrun::platform
