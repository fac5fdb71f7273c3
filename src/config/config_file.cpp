/*
 * Ties the general ConfigStore to the gateway's configuration file. The functions that reach the
 * file resolve its path anew on each call and stop with that error before touching it, while
 * merge_json works in memory only.
 */
#include "config/config_file.h"

#include "platform/files.h"
#include "platform/text.h"

namespace kestrun::config {

Result<json> read_gateway_config() {
    const auto path = TRY(gateway_config_path());
    return ConfigStore::load<json>(path);
}

// Ignores the current contents, so a change based on an earlier read belongs in
// update_gateway_config, where reading and writing share one lock.
Status write_gateway_config(const json& document) {
    const auto path = TRY(gateway_config_path());
    StoreOptions<json> options;
    options.backup = config_backup_path(path);
    return ConfigStore::store<json>(path, document, options);
}

Status update_gateway_config(const std::function<Result<Change>(json&)>& modify, Backup backup) {
    const auto path = TRY(gateway_config_path());
    StoreOptions<json> options;
    if (backup == Backup::Copy) options.backup = config_backup_path(path);
    return ConfigStore::update<json>(path, modify, options);
}

Result<WriteLock> lock_gateway_config() { return ConfigStore::lock(TRY(gateway_config_path())); }

void merge_json(json& target, const json& source) {
    if (!target.is_object() || !source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) {
        auto existing = target.find(it.key());
        // Presence decides, not value: a null in `target` is kept. {"a":1,"b":{"c":2}} merged with
        // {"a":9,"b":{"c":8,"d":3}} gives {"a":1,"b":{"c":2,"d":3}}.
        if (existing == target.end()) {
            target[it.key()] = it.value();
        } else if (existing->is_object() && it.value().is_object()) {
            merge_json(*existing, it.value());
        }
    }
}

Result<bool> config_exists() { return platform::path_exists(TRY(gateway_config_path())); }

Result<std::string> get_config_path_info() { return platform::utf8_lossy(TRY(gateway_config_path()).string()); }

}  // namespace kestrun::config
