#include "shell/secrets.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/hex.h"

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
    std::mutex mutex;
    std::map<std::string, Holders, LongestFirst> values;
};

Registry& registry() {
    static Registry r;
    return r;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_indent(char c) { return c == ' ' || c == '\t'; }

// A text as a secret may be hidden in it: every "%XX" decoded to its byte, and every line
// break (with the indentation after it) left out, so that a secret printed %-encoded or
// wrapped over two lines reads whole. `from[i]` is where in the text the view's byte i
// begins (three bytes for a "%XX", else one): five bytes per byte of the text.
struct View {
    std::string bytes;
    std::vector<uint32_t> from;
};

// Texts longer than this are masked only as printed.
constexpr size_t kLongestViewed = UINT32_MAX;

size_t length_at(std::string_view text, size_t at) { return percent_escape_at(text, at) ? 3 : 1; }

View view_of(std::string_view text) {
    View view;
    view.bytes.reserve(text.size());
    view.from.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        if (is_line_break(text[at])) {
            while (at < text.size() && is_line_break(text[at])) ++at;
            while (at < text.size() && is_indent(text[at])) ++at;
            continue;
        }
        const auto byte = percent_escape_at(text, at);
        view.bytes.push_back(byte ? *byte : text[at]);
        view.from.push_back(static_cast<uint32_t>(at));
        at += byte ? 3 : 1;
    }
    return view;
}

// `text` with the bytes behind the view's marked bytes masked: each run of them on one line
// becomes one kSecretMask; line breaks and indentation between stay as they were.
std::string masked_through(std::string_view text, const View& view, const std::vector<bool>& marked) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    bool in_mask = false;
    for (size_t i = 0; i < view.bytes.size(); ++i) {
        if (view.from[i] != copied) {  // a line break left out of the view
            out.append(text.substr(copied, view.from[i] - copied));
            in_mask = false;
        }
        const auto length = length_at(text, view.from[i]);
        if (!marked[i]) {
            out.append(text.substr(view.from[i], length));
            in_mask = false;
        } else if (!in_mask) {
            out.append(kSecretMask);
            in_mask = true;
        }
        copied = view.from[i] + length;
    }
    out.append(text.substr(copied));
    return out;
}

// Marks every place in the view where `value` reads.
bool mark(const View& view, std::string_view value, std::vector<bool>& marked) {
    bool found = false;
    for (auto at = view.bytes.find(value); at != std::string::npos; at = view.bytes.find(value, at + 1)) {
        std::fill(marked.begin() + static_cast<std::ptrdiff_t>(at), marked.begin() + static_cast<std::ptrdiff_t>(at + value.size()), true);
        found = true;
    }
    return found;
}

// Whether a secret may be in `text` in a shape other than as registered: the text holds an
// escape or a line break, or a registered value holds an escape (it may be printed decoded).
bool worth_a_view(std::string_view text, const Registry& r) {
    if (text.size() > kLongestViewed) return false;
    if (text.find_first_of("%\r\n") != std::string_view::npos) return true;
    return std::ranges::any_of(r.values, [](const auto& entry) { return !entry.second.decoded.empty(); });
}

Holders& holders_of(Registry& r, std::string_view value) {
    auto& holders = r.values[std::string(value)];
    if (value.find('%') != std::string_view::npos) {
        auto decoded = percent_decoded(value, PlusSign::Literal);
        if (decoded != value && decoded.size() >= kShortestSecret) holders.decoded = std::move(decoded);
    }
    return holders;
}

}  // namespace

void register_secret(std::string_view value) {
    if (value.size() < kShortestSecret) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++holders_of(r, value).owners;
}

void unregister_secret(std::string_view value) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.values.find(std::string(value));
    if (it == r.values.end()) return;
    if (it->second.owners > 0) --it->second.owners;
    if (it->second.owners == 0 && !it->second.remembered) r.values.erase(it);
}

void remember_secret(std::string_view value) {
    if (value.size() < kShortestSecret) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    holders_of(r, value).remembered = true;
}

std::string mask_secrets(std::string_view text) {
    std::string out(text);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.values.empty()) return out;
    // As printed.
    for (const auto& [value, holders] : r.values) {
        for (auto at = out.find(value); at != std::string::npos; at = out.find(value, at + kSecretMask.size()))
            out.replace(at, value.size(), kSecretMask);
    }
    if (!worth_a_view(out, r)) return out;
    // %-encoded or decoded, wrapped over lines.
    const auto view = view_of(out);
    std::vector<bool> marked(view.bytes.size(), false);
    bool found = false;
    for (const auto& [value, holders] : r.values) {
        found = mark(view, value, marked) || found;
        if (!holders.decoded.empty()) found = mark(view, holders.decoded, marked) || found;
    }
    return found ? masked_through(out, view, marked) : out;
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
