/*
 * Keeps a set of names in one JSON array file. The two readers reduce a file they cannot use to
 * nullopt or to an empty list. The two editors do their work in a callback inside
 * ConfigStore::update, which hands them the parsed document and takes back whether to write it.
 * Readers and editors share names_of, so both judge the shape of the file alike.
 */
#include "config/panel_channels.h"

#include <algorithm>

#include "config/config_store.h"
#include "config/state_dir.h"
#include "platform/files.h"

namespace kestrun::config {

namespace {

// Any strict JSON is accepted by the store; the array-of-texts check is made here so that
// a file of another shape can be told apart from a missing one.
StoreOptions<json> panel_channels_options() {
    // An update over an unreadable file starts from this empty array instead of failing.
    StoreOptions<json> options;
    options.fresh = json::array();
    options.if_unreadable = IfUnreadable::StartFresh;
    return options;
}

std::optional<std::vector<std::string>> names_of(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const auto& element : value) {
        // One element of another kind spoils the whole list: ["telegram", 5] gives nullopt, not
        // the one good name.
        if (!element.is_string()) return std::nullopt;
        names.push_back(element.get<std::string>());
    }
    return names;
}

}  // namespace

fs::path panel_channels_path(const fs::path& folder) { return folder / kPanelChannelsFile; }

std::optional<std::vector<std::string>> load_panel_channels(const fs::path& folder) {
    auto loaded = load_value<json>(panel_channels_path(folder));
    if (loaded.unusable != Unusable::No || !loaded.value) return std::nullopt;
    return names_of(*loaded.value);
}

std::vector<std::string> read_panel_channels(const fs::path& folder) {
    return load_panel_channels(folder).value_or(std::vector<std::string>{});
}

Result<bool> add_panel_channels(const fs::path& folder, const std::vector<std::string>& names) {
    bool added = false;
    TRY(ConfigStore::update<json>(
        panel_channels_path(folder),
        [&](json& doc) -> Result<Change> {
            auto list = names_of(doc).value_or(std::vector<std::string>{});
            for (const auto& name : names) {
                // The search covers names appended earlier in this loop, so a name given twice in
                // `names` is added once.
                if (std::ranges::find(list, name) != list.end()) continue;
                list.push_back(name);
                added = true;
            }
            if (!added) return Change::Keep;
            doc = json(list);
            return Change::Write;
        },
        panel_channels_options()));
    return added;
}

Result<bool> remove_panel_channel(const fs::path& folder, const std::string& name) {
    bool removed = false;
    const auto path = panel_channels_path(folder);
    // Answering here keeps the update, with its fresh empty array, from running for a file that is
    // not there.
    if (!platform::path_exists(path)) return false;
    auto done = ConfigStore::update<json>(
        path,
        [&](json& doc) -> Result<Change> {
            auto list = names_of(doc);
            // Unlike adding, removing leaves a document of another shape untouched.
            if (!list) return Change::Keep;
            auto at = std::ranges::find(*list, name);
            if (at == list->end()) return Change::Keep;
            list->erase(at);
            doc = json(*list);
            removed = true;
            return Change::Write;
        },
        panel_channels_options());
    if (!done) return fail(done.error());
    return removed;
}

}  // namespace kestrun::config
