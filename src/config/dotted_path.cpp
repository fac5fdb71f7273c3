/*
 * Reads and changes configuration values by dotted path. A path is split into pieces, which are
 * followed member by member through nested objects: resolve_config_path only looks, while
 * place_config_path creates what is missing. The setters do both inside the update callback, so
 * the look-up and the change see the same document. A failed placement comes back as an index,
 * which placement_error turns into a message.
 */
#include "config/dotted_path.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "config/config_file.h"

namespace kestrun::config {

std::vector<std::string> split_config_path(std::string_view path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        // The rest after the last full stop is always added, so the result is never empty: ""
        // gives one empty piece, and "a..b" gives "a", "" and "b".
        if (dot == std::string_view::npos) {
            pieces.emplace_back(path.substr(start));
            return pieces;
        }
        pieces.emplace_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

const json* resolve_config_path(const json& document, const std::vector<std::string>& pieces) {
    const json* current = &document;
    // With no pieces the document itself is the answer; remove_legacy_config_keys needs this for a
    // path without a full stop.
    for (const auto& piece : pieces) {
        if (!current->is_object()) return nullptr;
        auto it = current->find(piece);
        if (it == current->end()) return nullptr;
        current = &*it;
    }
    return current;
}

json* resolve_config_path(json& document, const std::vector<std::string>& pieces) {
    // The cast to const selects the other overload; without it this function would call itself.
    return const_cast<json*>(resolve_config_path(static_cast<const json&>(document), pieces));
}

std::expected<json*, size_t> place_config_path(json& document, const std::vector<std::string>& pieces) {
    json* current = &document;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!current->is_object()) return std::unexpected(i);
        if (i + 1 == pieces.size()) return &(*current)[pieces[i]];
        auto it = current->find(pieces[i]);
        // Once a member is created, the rest of the walk passes through new empty objects and
        // cannot fail, so a failed walk leaves the document unchanged.
        if (it == current->end()) it = current->emplace(pieces[i], json::object()).first;
        current = &*it;
    }
    return std::unexpected(size_t{0});  // no pieces
}

namespace {

std::string placement_error(const std::string& path, const std::vector<std::string>& pieces, size_t failed) {
    // For "a.b.c" with a = 5 the walk fails at index 1 and the message names "b"; with a.b = 5 it
    // fails at 2, the last piece, and the message gives the whole path.
    if (failed + 1 == pieces.size()) return fmt::format("Cannot set value at path: {}", path);
    return fmt::format("Cannot navigate to: {}", pieces[failed]);
}

}  // namespace

Result<json> get_config_value(const std::string& path) {
    const auto document = TRY(read_gateway_config());
    const json* found = resolve_config_path(document, split_config_path(path));
    if (found == nullptr) return fail(fmt::format("Path not found: {}", path));
    return *found;
}

Status set_config_value(const std::string& path, const json& value) {
    return update_gateway_config(
        [&](json& document) -> Result<Change> {
            // Splitting "" would give one empty piece and so set a member named "".
            if (path.empty()) return fail("Empty path");
            const auto pieces = split_config_path(path);
            auto slot = place_config_path(document, pieces);
            if (!slot) return fail(placement_error(path, pieces, slot.error()));
            **slot = value;
            return Change::Write;
        },
        Backup::Copy);
}

Status set_gateway_config_values(const std::vector<std::pair<std::string, json>>& values) {
    return update_gateway_config(
        [&](json& document) -> Result<Change> {
            bool changed = false;
            for (const auto& [path, value] : values) {
                const auto pieces = split_config_path(path);
                const json* current = resolve_config_path(document, pieces);
                // A missing path counts as a difference even when the new value is null.
                if (current != nullptr && strictly_equal(*current, value)) continue;
                auto slot = place_config_path(document, pieces);
                if (!slot) return fail(placement_error(path, pieces, slot.error()));
                **slot = value;
                changed = true;
            }
            return changed ? Change::Write : Change::Keep;
        },
        Backup::None);
}

}  // namespace kestrun::config
