/*
 * Drops one channel name from a JSON list by a single locked read-modify-write, and answers true
 * only if both the removal and the write went through.
 */
#include "config/channels/panel_channels.h"

#include <algorithm>

#include "config/config_store.h"
#include "config/state_dir.h"

namespace kestrun::config {

bool remove_from_panel_channels(const std::string& channel) {
    auto state = gateway_state_dir();
    if (!state) return false;
    const auto path = *state / "panel-channels.json";
    if (!path_exists(path)) return false;
    bool removed = false;
    auto done = ConfigStore::update<json>(path, [&](json& names) -> Result<Change> {
        if (!names.is_array() || !std::all_of(names.begin(), names.end(), [](const json& n) { return n.is_string(); })) {
            return Change::Keep;
        }
        auto found = std::find(names.begin(), names.end(), json(channel));
        if (found == names.end()) return Change::Keep;
        names.erase(found);
        removed = true;
        return Change::Write;
    });
    // `removed` is set before the file is written, so a failed write must still turn the answer to
    // false.
    return done && removed;
}

}  // namespace kestrun::config
