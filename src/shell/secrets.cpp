#include "shell/secrets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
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

// One shape a registered value may be printed in: the value itself, its %-decoded text, or
// its Base64 (standard or URL-safe) wherever it falls in the groups of three bytes.
struct Form {
    std::string text;
    bool base64 = false;  // found in Base64: the whole Base64 word around it is masked
};

// Where every piece of kSecretPiece bytes of every form stands: looked up eight bytes at a
// time, so a text costs one lookup per byte however many secrets are known.
struct Index {
    std::vector<Form> forms;
    std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> pieces;  // → (form, offset)
    std::vector<uint32_t> whole_only;  // forms without a piece worth looking for: found whole
    // One bit per hash of the pieces: most bytes of a text are passed over by it, without a
    // lookup in `pieces`.
    std::vector<uint64_t> filter = std::vector<uint64_t>(1024, 0);
};

size_t filter_bit(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 48); }

struct Registry {
    std::mutex mutex;
    std::map<std::string, Holders, LongestFirst> values;
    bool stale = true;  // the index no longer follows the values
    Index index;
};

Registry& registry() {
    static Registry r;
    return r;
}

uint64_t piece_key(const char* bytes) {
    uint64_t key = 0;
    std::memcpy(&key, bytes, sizeof key);
    return key;
}

// A piece of a run of one or two repeated bytes ("00000000", a padding of "=") reads in
// ordinary text too often to mean the secret is there.
bool worth_looking_for(std::string_view piece) {
    std::array<bool, 256> seen{};
    int distinct = 0;
    for (const unsigned char c : piece) {
        if (!seen[c]) ++distinct;
        seen[c] = true;
    }
    return distinct >= 4;
}

// The Base64 characters that only `value`'s own bytes decide when it follows `lead` other
// bytes (0 to 2) in the encoded text: the same wherever it stands with that lead.
std::string base64_inside(std::string_view value, size_t lead) {
    const auto encoded = encode_base64(std::string(lead, '\0') + std::string(value));
    const size_t first = (8 * lead + 5) / 6;
    const size_t end = 8 * (lead + value.size()) / 6;
    return end > first ? encoded.substr(first, end - first) : std::string();
}

void add_base64_forms(std::vector<Form>& forms, std::string_view value) {
    for (size_t lead = 0; lead < 3; ++lead) {
        auto standard = base64_inside(value, lead);
        if (standard.size() < kShortestSecret) continue;
        auto url_safe = standard;
        std::ranges::replace(url_safe, '+', '-');
        std::ranges::replace(url_safe, '/', '_');
        if (url_safe != standard) forms.push_back({std::move(url_safe), true});
        forms.push_back({std::move(standard), true});
    }
}

void rebuild(Registry& r) {
    Index index;
    for (const auto& [value, holders] : r.values) {
        index.forms.push_back({value, false});
        add_base64_forms(index.forms, value);
        if (holders.decoded.empty()) continue;
        index.forms.push_back({holders.decoded, false});
        add_base64_forms(index.forms, holders.decoded);
    }
    for (uint32_t f = 0; f < index.forms.size(); ++f) {
        const auto& text = index.forms[f].text;
        bool indexed = false;
        for (size_t at = 0; at + kSecretPiece <= text.size(); ++at) {
            if (!worth_looking_for(std::string_view(text).substr(at, kSecretPiece))) continue;
            const auto key = piece_key(text.data() + at);
            index.pieces[key].emplace_back(f, static_cast<uint32_t>(at));
            index.filter[filter_bit(key) >> 6] |= uint64_t{1} << (filter_bit(key) & 63);
            indexed = true;
        }
        if (!indexed) index.whole_only.push_back(f);
    }
    r.index = std::move(index);
    r.stale = false;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_indent(char c) { return c == ' ' || c == '\t'; }
bool is_base64_char(char c) { return ascii_is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_'; }

// A text as a secret may be hidden in it: each "%XX", JSON "\u00XX" (ASCII) and JSON
// "\\", "\/", "\"" decoded to its byte, and every line break (with the indentation after
// it) left out, so that a secret escaped or wrapped reads whole. Byte i of the view stands
// for `width[i]` bytes of the text from `from[i]`; `line_start[i]` says a line break was left
// out before it.
struct View {
    std::string bytes;
    std::vector<size_t> from;
    std::vector<uint8_t> width;
    std::vector<uint8_t> line_start;

    size_t size() const { return bytes.size(); }
    bool starts_line(size_t i) const { return i == 0 || i >= size() || line_start[i]; }
    bool starts_word(size_t i) const { return starts_line(i) || !ascii_is_alnum(bytes[i - 1]); }
    bool ends_word(size_t end) const { return end >= size() || line_start[end] || !ascii_is_alnum(bytes[end]); }
};

// A byte of the view: the byte read and how many bytes of the text stand for it.
using EscapedByte = std::pair<char, uint8_t>;

// The byte a JSON escape at `at` stands for, and its length; nullopt where none begins.
std::optional<EscapedByte> json_escaped_byte(std::string_view text, size_t at) {
    if (text[at] != '\\' || at + 1 >= text.size()) return std::nullopt;
    const char next = text[at + 1];
    if (next == '\\' || next == '/' || next == '"') return std::pair{next, uint8_t{2}};
    if (next != 'u' || at + 6 > text.size()) return std::nullopt;
    const auto code = from_hex(text.substr(at + 2, 4));
    if (!code || (*code)[0] != 0 || static_cast<unsigned char>((*code)[1]) >= 0x80) return std::nullopt;
    return std::pair{(*code)[1], uint8_t{6}};
}

View view_of(std::string_view text) {
    View view;
    view.bytes.reserve(text.size());
    view.from.reserve(text.size());
    view.width.reserve(text.size());
    view.line_start.reserve(text.size());
    bool after_break = false;
    for (size_t at = 0; at < text.size();) {
        if (is_line_break(text[at])) {
            while (at < text.size() && is_line_break(text[at])) ++at;
            while (at < text.size() && is_indent(text[at])) ++at;
            after_break = true;
            continue;
        }
        EscapedByte byte{text[at], 1};
        if (const auto escaped = percent_escape_at(text, at)) byte = {*escaped, 3};
        else if (const auto json_byte = json_escaped_byte(text, at)) byte = *json_byte;
        view.bytes.push_back(byte.first);
        view.from.push_back(at);
        view.width.push_back(byte.second);
        view.line_start.push_back(std::exchange(after_break, false));
        at += byte.second;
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
    for (size_t i = 0; i < view.size(); ++i) {
        if (view.from[i] != copied) {  // a line break left out of the view
            out.append(text.substr(copied, view.from[i] - copied));
            in_mask = false;
        }
        if (!marked[i]) {
            out.append(text.substr(view.from[i], view.width[i]));
            in_mask = false;
        } else if (!in_mask) {
            out.append(kSecretMask);
            in_mask = true;
        }
        copied = view.from[i] + view.width[i];
    }
    out.append(text.substr(copied));
    return out;
}

// A place of the view that reads as form.text[from, to).
struct Match {
    size_t at = 0, end = 0;
    uint32_t form = 0;
    size_t from = 0, to = 0;
};

// The widest reading of a form around the piece found at `at`.
Match widest_match(const View& view, size_t at, const Index& index,
                   const std::vector<std::pair<uint32_t, uint32_t>>& candidates) {
    Match best;
    for (const auto& [form, offset] : candidates) {
        const auto& text = index.forms[form].text;
        size_t left = 0, right = 0;
        while (left < offset && left < at && view.bytes[at - 1 - left] == text[offset - 1 - left]) ++left;
        while (offset + kSecretPiece + right < text.size() && at + kSecretPiece + right < view.size() &&
               view.bytes[at + kSecretPiece + right] == text[offset + kSecretPiece + right])
            ++right;
        if (left + kSecretPiece + right > best.end - best.at)
            best = {at - left, at + kSecretPiece + right, form, offset - left, offset + kSecretPiece + right};
    }
    return best;
}

std::vector<Match> matches_in(const View& view, const Index& index) {
    std::vector<Match> found;
    for (const auto form : index.whole_only) {
        const auto& text = index.forms[form].text;
        for (auto at = view.bytes.find(text); at != std::string::npos; at = view.bytes.find(text, at + 1))
            found.push_back({at, at + text.size(), form, 0, text.size()});
    }
    if (index.pieces.empty()) return found;
    for (size_t at = 0; at + kSecretPiece <= view.size(); ++at) {
        const auto key = piece_key(view.bytes.data() + at);
        if ((index.filter[filter_bit(key) >> 6] & (uint64_t{1} << (filter_bit(key) & 63))) == 0) continue;
        const auto hit = index.pieces.find(key);
        if (hit == index.pieces.end()) continue;
        found.push_back(widest_match(view, at, index, hit->second));
        at = found.back().end - kSecretPiece;  // the pieces inside it read the same
    }
    return found;
}

void mark(std::vector<bool>& marked, size_t at, size_t end) {
    std::fill(marked.begin() + static_cast<std::ptrdiff_t>(at), marked.begin() + static_cast<std::ptrdiff_t>(end), true);
}

// A secret split by something printed between its parts (a log prefix, a line of the other
// output stream) leaves parts shorter than a piece beside the parts found: the rest of its
// start ending one of the lines before, the rest of its end starting a word of one of the
// lines after. Both are masked when they are there.
void mark_split_parts(const View& view, const Match& m, const std::string& secret, std::vector<bool>& marked) {
    if (m.from > 0 && m.from < kSecretPiece && view.starts_word(m.at)) {
        int lines = 0;
        for (size_t end = m.at; end > 0 && lines <= kSplitSecretLines; --end) {
            if (!view.starts_line(end)) continue;
            ++lines;
            if (end >= m.from && view.starts_word(end - m.from) &&
                view.bytes.compare(end - m.from, m.from, secret, 0, m.from) == 0) {
                mark(marked, end - m.from, end);
                break;
            }
        }
    }
    const size_t rest = secret.size() - m.to;
    if (rest == 0 || rest >= kSecretPiece || !view.starts_line(m.end)) return;
    const std::string_view tail = std::string_view(secret).substr(m.to);
    int lines = 0;
    for (size_t at = m.end; at + rest <= view.size() && lines <= kSplitSecretLines; ++at) {
        if (view.starts_line(at)) ++lines;
        if (view.starts_word(at) && view.ends_word(at + rest) && std::string_view(view.bytes).substr(at, rest) == tail) {
            mark(marked, at, at + rest);
            return;
        }
    }
}

Holders& holders_of(Registry& r, std::string_view value) {
    auto [it, added] = r.values.try_emplace(std::string(value));
    if (added) {
        r.stale = true;
        auto decoded = percent_decoded(value, PlusSign::Literal);
        if (decoded != value && decoded.size() >= kShortestSecret) it->second.decoded = std::move(decoded);
    }
    return it->second;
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
    if (it->second.owners == 0 && !it->second.remembered) {
        r.values.erase(it);
        r.stale = true;
    }
}

void remember_secret(std::string_view value) {
    if (value.size() < kShortestSecret) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    holders_of(r, value).remembered = true;
}

std::string mask_secrets(std::string_view text) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.values.empty()) return std::string(text);
    if (r.stale) rebuild(r);
    const auto view = view_of(text);
    const auto found = matches_in(view, r.index);
    if (found.empty()) return std::string(text);
    std::vector<bool> marked(view.size(), false);
    for (const auto& m : found) {
        const auto& form = r.index.forms[m.form];
        size_t at = m.at, end = m.end;
        if (form.base64) {
            while (at > 0 && !view.line_start[at] && is_base64_char(view.bytes[at - 1])) --at;
            while (end < view.size() && !view.line_start[end] && is_base64_char(view.bytes[end])) ++end;
        } else {
            mark_split_parts(view, m, form.text, marked);
        }
        mark(marked, at, end);
    }
    return masked_through(text, view, marked);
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
