#include "shell/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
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

// A value as the index reads it: never changed once made, so a build reads it unlocked.
struct Entry {
    std::string value;
    std::string decoded;  // the value with its %XX decoded, when that differs and is long enough
};

struct Holders {
    int owners = 0;           // register_secret calls not yet undone
    bool remembered = false;  // remember_secret: kept for good
    std::shared_ptr<const Entry> entry;
};

using Values = std::map<std::string, Holders, LongestFirst>;

// The values, and the index of them a scan reads. `mutex` guards the values and the counts
// of changes; it is held only to read or change them, never while an index is built. One
// caller at a time builds (`building`): it takes the values as they are, builds their index
// unlocked, puts it in place, and builds again while changes came meanwhile. A call that
// changes the values while another builds waits on `built` for the index that holds its
// change; a scan never waits (it reads the index in place), nor does a call that changes
// nothing.
struct Registry {
    std::mutex mutex;
    Values values;
    uint64_t changes = 0;  // changes made to `values`
    uint64_t indexed = 0;  // changes the index in place holds
    bool building = false;
    std::condition_variable built;
    std::function<void()> build_hook;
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
// byte of a value at most; the index is in proportion to them.
std::shared_ptr<const MaskIndex> index_of(const std::vector<std::shared_ptr<const Entry>>& entries) {
    std::vector<Shape> shapes;
    for (const auto& entry : entries) {
        add_shape(shapes, entry->value, ShapeKind::Plain);
        add_base64_shapes(shapes, entry->value);
        add_encoded_shapes(shapes, entry->value);
        if (entry->decoded.empty()) continue;
        add_shape(shapes, entry->decoded, ShapeKind::Plain);
        add_base64_shapes(shapes, entry->decoded);
    }
    return std::make_shared<const MaskIndex>(shapes);
}

std::vector<std::shared_ptr<const Entry>> entries_of(const Values& values) {
    std::vector<std::shared_ptr<const Entry>> entries;
    entries.reserve(values.size());
    for (const auto& [value, holders] : values) entries.push_back(holders.entry);
    return entries;
}

// Builds the index of `entries` and puts it in place; called with no lock held. The index
// it replaces is let go here, outside the swap's lock (or by the last scan reading it).
void build_and_swap(Registry& r, const std::vector<std::shared_ptr<const Entry>>& entries,
                    const std::function<void()>& hook) {
    if (hook) hook();
    auto index = index_of(entries);
    std::shared_ptr<const MaskIndex> replaced;  // let go on return, after the lock
    std::lock_guard swap(r.index_mutex);
    replaced = std::exchange(r.index, std::move(index));
}

// Builds indexes, `lock` (on r.mutex) released meanwhile, until the one in place holds
// every change counted; the caller is the builder.
void build_while_changed(Registry& r, std::unique_lock<std::mutex>& lock) {
    while (r.indexed < r.changes) {
        const auto taken = r.changes;
        auto entries = entries_of(r.values);
        const auto hook = r.build_hook;
        lock.unlock();
        try {
            build_and_swap(r, entries, hook);
            entries.clear();  // a value let go meanwhile is freed outside the lock
        } catch (...) {
            lock.lock();
            r.building = false;
            r.built.notify_all();
            throw;
        }
        lock.lock();
        r.indexed = taken;
        r.built.notify_all();
    }
}

// Brings the index up to every change counted so far (under `lock`): builds it when no one
// else does; otherwise waits for the index that holds them (the builder builds again for
// changes made meanwhile).
void bring_index_up(Registry& r, std::unique_lock<std::mutex>& lock) {
    const auto change = r.changes;
    if (r.indexed >= change) return;
    if (r.building) {
        r.built.wait(lock, [&] { return r.indexed >= change || !r.building; });
        if (r.indexed >= change) return;
    }
    r.building = true;
    build_while_changed(r, lock);
    r.building = false;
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
        Entry entry{std::string(value), {}};
        auto decoded = percent_decoded(value, PlusSign::Literal);
        if (decoded != value && decoded.size() >= kShortestSecret) entry.decoded = std::move(decoded);
        it->second.entry = std::make_shared<const Entry>(std::move(entry));
    }
    return it->second;
}

// Takes one owner of `value` off; whether the value was let go.
bool drop_owner(Registry& r, std::string_view value) {
    auto it = r.values.find(std::string(value));
    if (it == r.values.end()) return false;
    if (it->second.owners > 0) --it->second.owners;
    if (it->second.owners > 0 || it->second.remembered) return false;
    r.values.erase(it);
    return true;
}

Status refused_as_too_long(std::string_view value) {
    return fail(fmt::format("Secret too long: {} bytes (at most {})", value.size(), kLongestSecretBytes));
}

}  // namespace

Status register_secret(std::string_view value) {
    if (value.size() > kLongestSecretBytes) return refused_as_too_long(value);
    if (value.size() < kShortestSecret) return {};
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    bool added = false;
    ++holders_of(r, value, added).owners;
    if (added) ++r.changes;
    bring_index_up(r, lock);
    return {};
}

void unregister_secret(std::string_view value) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    if (drop_owner(r, value)) ++r.changes;
    bring_index_up(r, lock);
}

void remember_secret(std::string_view value) {
    if (value.size() < kShortestSecret || value.size() > kLongestSecretBytes) return;
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    bool added = false;
    holders_of(r, value, added).remembered = true;
    if (!added) return;
    ++r.changes;
    bring_index_up(r, lock);
}

void set_index_build_hook(std::function<void()> hook) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.build_hook = std::move(hook);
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
