#include "shell/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/hex.h"
#include "shell/secret_scan.h"

namespace kestrun {

namespace {

// Longest first; a count per value, so two owners of one value unregister independently.
struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};

struct Holders {
    int owners = 0;           // register_secret calls not yet undone
    bool remembered = false;  // remember_secret: kept for good
    std::string decoded;      // the value with its %XX decoded, when that differs and is long enough
};

struct Registry {
    std::mutex mutex;  // the values; held while the index of a change is built
    std::map<std::string, Holders, LongestFirst> values;
    std::mutex index_mutex;  // the current index: held only to copy or replace it
    std::shared_ptr<const MaskIndex> index;
};

Registry& registry() {
    static Registry r;
    return r;
}

void add_shape(std::vector<Shape>& shapes, std::string text, ShapeKind kind) {
    if (text.size() < kShortestSecret) return;
    // A shape without a piece worth looking for is looked for whole.
    if (!holds_a_piece_worth_looking_for(text)) kind = ShapeKind::Whole;
    shapes.push_back({std::move(text), kind});
}

// The Base64 characters that only `value`'s own bytes decide when it follows `lead` other
// bytes (0 to 2) in the encoded text: the same wherever it stands with that lead.
std::string base64_inside(std::string_view value, size_t lead) {
    const auto encoded = encode_base64(std::string(lead, '\0') + std::string(value));
    const size_t first = (8 * lead + 5) / 6;
    const size_t end = 8 * (lead + value.size()) / 6;
    return end > first ? encoded.substr(first, end - first) : std::string();
}

void add_base64_shapes(std::vector<Shape>& shapes, std::string_view value) {
    for (size_t lead = 0; lead < 3; ++lead) {
        auto standard = base64_inside(value, lead);
        auto url_safe = standard;
        std::ranges::replace(url_safe, '+', '-');
        std::ranges::replace(url_safe, '/', '_');
        if (url_safe != standard) add_shape(shapes, std::move(url_safe), ShapeKind::Base64);
        add_shape(shapes, std::move(standard), ShapeKind::Base64);
    }
}

// The value in hexadecimal, both cases, and in UTF-16: one shape with a NUL before and
// after each byte holds it in either byte order.
void add_encoded_shapes(std::vector<Shape>& shapes, std::string_view value) {
    const auto lower = to_hex(std::span(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
    const auto upper = ascii_upper(lower);
    if (upper != lower) add_shape(shapes, upper, ShapeKind::Encoded);
    add_shape(shapes, lower, ShapeKind::Encoded);
    std::string utf16(1, '\0');
    for (const char c : value) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    add_shape(shapes, std::move(utf16), ShapeKind::Encoded);
}

// Every shape of every value: as registered, its Base64, hexadecimal and UTF-16, and for a
// value holding "%XX" its decoded text and that text's Base64. About 24 bytes of shapes per
// byte of a value at most.
std::shared_ptr<const MaskIndex> index_of(const std::map<std::string, Holders, LongestFirst>& values) {
    std::vector<Shape> shapes;
    for (const auto& [value, holders] : values) {
        add_shape(shapes, value, ShapeKind::Plain);
        add_base64_shapes(shapes, value);
        add_encoded_shapes(shapes, value);
        if (holders.decoded.empty()) continue;
        add_shape(shapes, holders.decoded, ShapeKind::Plain);
        add_base64_shapes(shapes, holders.decoded);
    }
    return std::make_shared<const MaskIndex>(shapes);
}

// Builds the index of the values as they now are and puts it in place; under r.mutex, so
// changes are indexed in the order they were made.
void reindex(Registry& r) {
    auto index = index_of(r.values);
    std::lock_guard lock(r.index_mutex);
    r.index = std::move(index);
}

std::shared_ptr<const MaskIndex> current_index() {
    auto& r = registry();
    std::lock_guard lock(r.index_mutex);
    return r.index;
}

// The holders of `value`, added (and `added` set) when it was not registered.
Holders& holders_of(Registry& r, std::string_view value, bool& added) {
    auto [it, inserted] = r.values.try_emplace(std::string(value));
    added = inserted;
    if (inserted) {
        auto decoded = percent_decoded(value, PlusSign::Literal);
        if (decoded != value && decoded.size() >= kShortestSecret) it->second.decoded = std::move(decoded);
    }
    return it->second;
}

}  // namespace

Status register_secret(std::string_view value) {
    if (value.size() > kLongestSecretBytes)
        return fail(fmt::format("Secret too long: {} bytes (at most {})", value.size(), kLongestSecretBytes));
    if (value.size() < kShortestSecret) return {};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bool added = false;
    ++holders_of(r, value, added).owners;
    if (added) reindex(r);
    return {};
}

void unregister_secret(std::string_view value) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.values.find(std::string(value));
    if (it == r.values.end()) return;
    if (it->second.owners > 0) --it->second.owners;
    if (it->second.owners == 0 && !it->second.remembered) {
        r.values.erase(it);
        reindex(r);
    }
}

void remember_secret(std::string_view value) {
    if (value.size() < kShortestSecret || value.size() > kLongestSecretBytes) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bool added = false;
    holders_of(r, value, added).remembered = true;
    if (added) reindex(r);
}

std::string mask_secrets(std::string_view text) {
    const auto index = current_index();
    if (!index) return std::string(text);
    return mask_text(text, *index);
}

std::vector<std::string> mask_secrets(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) {
        if (&line != &lines.front()) joined.push_back('\n');
        joined.append(line);
    }
    auto masked = mask_secrets(joined);
    std::vector<std::string> out;
    if (lines.empty()) return out;
    size_t start = 0;
    for (auto end = masked.find('\n'); end != std::string::npos; end = masked.find('\n', start)) {
        out.push_back(masked.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(masked.substr(start));
    return out;
}

}  // namespace kestrun
