#include "config/config_file.h"

#include "platform/text.h"

namespace kestrun::config {

Result<json> read_gateway_config() {
    auto path = gateway_config_path();
    if (!path) return fail(path.error());
    return ConfigStore::load<json>(*path);
}

Status write_gateway_config(const json& document) {
    auto path = gateway_config_path();
    if (!path) return fail(path.error());
    StoreOptions<json> options;
    options.backup = config_backup_path(*path);
    return ConfigStore::store<json>(*path, document, options);
}

Status update_gateway_config(const std::function<Result<Change>(json&)>& modify, Backup backup) {
    auto path = gateway_config_path();
    if (!path) return fail(path.error());
    StoreOptions<json> options;
    if (backup == Backup::Copy) options.backup = config_backup_path(*path);
    return ConfigStore::update<json>(*path, modify, options);
}

void merge_json(json& target, const json& source) {
    if (!target.is_object() || !source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) {
        auto existing = target.find(it.key());
        if (existing == target.end()) {
            target[it.key()] = it.value();
        } else if (existing->is_object() && it.value().is_object()) {
            merge_json(*existing, it.value());
        }
    }
}

Result<bool> config_exists() {
    auto path = gateway_config_path();
    if (!path) return fail(path.error());
    return path_exists(*path);
}

Result<std::string> get_config_path_info() {
    auto path = gateway_config_path();
    if (!path) return fail(path.error());
    return platform::utf8_lossy(path->string());
}

}  // namespace kestrun::config
