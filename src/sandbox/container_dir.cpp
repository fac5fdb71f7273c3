/*
 * Resolves the host folders for the container's configuration and workspace, and looks up a stored
 * token by name. The workspace and the token file are both found through the configuration folder,
 * so changing that folder moves them too, unless the workspace has its own override.
 */
#include "sandbox/container_dir.h"

#include "config/json_text.h"
#include "config/config_store.h"
#include "platform/paths.h"

namespace kestrun::sandbox {

fs::path container_config_dir() {
    if (auto value = platform::env("DRUMVALE_CONFIG_DIR"); value && config::is_valid_utf8(*value)) {
        return fs::path(*value);
    }
    if (auto home = platform::home_dir()) return *home / ".drumvale";
    if (auto temp = platform::user_temp_dir()) return *temp / ".drumvale";
    return fs::path("/nonexistent/.drumvale");
}

fs::path container_workspace_dir() {
    if (auto value = platform::env("DRUMVALE_WORKSPACE_DIR"); value && config::is_valid_utf8(*value)) {
        return fs::path(*value);
    }
    return container_config_dir() / "workspace";
}

// Answers nullopt alike for unreadable bytes, invalid UTF-8, malformed JSON, a document that is
// not an object, an unknown name and a value that is not a string.
std::optional<std::string> read_container_token(std::string_view name) {
    auto bytes = config::detail::read_bytes(container_config_dir() / ".panel-tokens.json");
    if (!bytes || !*bytes || !config::is_valid_utf8(**bytes)) return std::nullopt;
    auto document = config::parse_json_strict<json>(**bytes);
    if (!document || !document->is_object()) return std::nullopt;
    auto it = document->find(name);
    if (it == document->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace kestrun::sandbox
