#include "platform/file_names.h"

#include "platform/text.h"

namespace kestrun::platform {

namespace {

// Characters a file name never keeps: they are invisible, or they make the name read in
// another order than it is stored ("photo\u202Egpj.exe" shows as "photoexe.jpg").
bool dropped(char32_t c) {
    return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string without_dropped(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t start = i;
        if (!dropped(next_code_point(name, i))) out.append(name.substr(start, i - start));
    }
    return out;
}

// Separators and NUL become "_", then each ".." does.
std::string without_steps(std::string_view name) {
    std::string plain;
    for (char c : name) plain += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    std::string out;
    for (size_t i = 0; i < plain.size();) {
        if (plain.compare(i, 2, "..") == 0) {
            out += '_';
            i += 2;
        } else {
            out += plain[i++];
        }
    }
    return out;
}

// Where the extension starts, or the name's length when it has none.
size_t extension_start(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name.size();
    const size_t length = name.size() - dot;
    return length >= 2 && length <= kMaxExtensionBytes ? dot : name.size();
}

// The longest start of `text` of at most `limit` bytes that ends between two characters.
std::string_view cut_at_character(std::string_view text, size_t limit) {
    size_t end = 0;
    for (size_t i = 0; i < text.size();) {
        (void)next_code_point(text, i);
        if (i > limit) break;
        end = i;
    }
    return text.substr(0, end);
}

}  // namespace

std::string file_name_from_outside(std::string_view name, std::string_view tag) {
    const std::string clean = without_steps(without_dropped(name));
    const std::string_view whole(clean);
    const size_t split = extension_start(whole);
    const std::string_view extension = whole.substr(split);
    std::string_view stem = whole.substr(0, split);
    const size_t kept = tag.size() + extension.size();
    const size_t room = kept < kMaxFileNameBytes ? kMaxFileNameBytes - kept : 0;
    if (stem.size() > room) {
        stem = cut_at_character(stem, room);
        // A cut stem ending in a dot would put ".." before the extension.
        while (stem.ends_with('.') && !extension.empty() && tag.empty()) stem.remove_suffix(1);
    }
    std::string out(stem);
    out.append(tag);
    out.append(extension);
    return out;
}

}  // namespace kestrun::platform
