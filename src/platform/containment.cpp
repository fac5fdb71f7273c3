/*
 * Resolves a path through the file system, and separately compares two paths component by
 * component. The comparison reads no disk and resolves nothing, so both of its arguments must be
 * canonical already: a leftover ".." would be matched like an ordinary name.
 */
#include "platform/containment.h"

#include <iterator>

namespace kestrun::platform {

bool holds_nul(const fs::path& path) { return path.native().find('\0') != fs::path::string_type::npos; }

IoResult<fs::path> canonical_path(const fs::path& path) {
    if (holds_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return canonical;
}

bool lies_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A trailing separator of the root reads as an empty last component.
        if (r->empty() && std::next(r) == root.end()) return true;
        // The end test comes before the dereference: for root "/w/a" and path "/w", p runs out at
        // "a" and the answer is false.
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace kestrun::platform
