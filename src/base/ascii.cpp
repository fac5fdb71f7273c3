/*
 * Case changes return a new string, while trimming and comparing work on the caller's bytes
 * without copying them.
 */
#include "base/ascii.h"

#include <algorithm>

namespace kestrun {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower_char(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_upper_char(c);
    return out;
}

// The result points into `text` and must not outlive it. Text made of blanks alone gives an empty
// view.
std::string_view ascii_trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

}  // namespace kestrun
