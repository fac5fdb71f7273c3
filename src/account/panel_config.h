#pragma once
// panel-config.json in the gateway state directory: the API preference and the stored
// (encrypted) API keys. Read with an exact reader (a member given twice, a missing
// required member, a member of the wrong type or text after the object are errors),
// written whole through ConfigStore (locked, atomic, 0600) in the declared member order.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "config/config_store.h"

namespace kestrun::account {

namespace fs = std::filesystem;

// One stored key; members are written in this order.
struct StoredApiKey {
    std::string id;
    std::string provider;
    std::string name;
    std::string encrypted_key;
    std::string key_preview;  // "" when absent in the file
    std::string created_at;
    std::optional<std::string> last_used;

    bool operator==(const StoredApiKey&) const = default;
};

struct PanelConfig {
    std::string api_preference;  // "" when absent in the file
    std::vector<StoredApiKey> api_keys;

    bool operator==(const PanelConfig&) const = default;
};

// The preference of a missing file.
inline constexpr std::string_view kDefaultApiPreference = "smart-routing";

// The configuration of a missing file: "smart-routing", no keys.
PanelConfig default_panel_config();

// The file's text as a PanelConfig; the error is the reader's message (no prefix).
Result<PanelConfig> parse_panel_config(std::string_view text);

// The written form: two-space indent, declared member order, UTF-8 as is, no final
// line break.
ordered_json panel_config_json(const PanelConfig& config);

// gateway_state_dir()/panel-config.json; the state directory's error unchanged.
Result<fs::path> panel_config_path();

// The file's configuration, or the default when there is no file. Errors: the path's,
// "Failed to read panel config: {}", "Failed to parse panel config: {}".
Result<PanelConfig> load_panel_config();

// Load, change, save under the file's lock. The load's errors end it before `modify`
// runs, and a damaged file is never overwritten; `modify`'s error is passed on and
// nothing is written.
Status update_panel_config(const std::function<Result<config::Change>(PanelConfig&)>& modify);

}  // namespace kestrun::account
