#pragma once
// Container-mode edits of drumvale.json and panel-channels.json in the container
// configuration folder (by default the native gateway's own files): the Kestrun model
// provider and default model, and enabled plugins and channels.
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::sandbox {

// The ten channels built into the gateway.
bool is_builtin_channel(std::string_view name);

// The service token pushed into the container configuration file (every 4 hours by the
// page's message bridge). When that file is the gateway configuration that every start
// writes (the default: both are ~/.drumvale/drumvale.json), the start's pass owns the
// Kestrun provider and the default model: only `token` is put in, where the account switch
// puts it (config/service_token.h: the Kestrun channel's `jwt`, the provider's key, the
// memory search's when it goes to the same proxy), into the holders that exist; with none
// there yet, nothing is written. A container folder of its own (DRUMVALE_CONFIG_DIR) gets
// models.providers.kestrun replaced (the proxy of the setting CONTAINER_PROXY_BASE_URL,
// `token` as its key, six models), the token placed by the same rule into its channel and
// search, and agents.defaults.model.primary set to "kestrun/gemini-3-flash"; other
// providers, other members of `models` and the rest of `model` stay. A member on the way
// that is not an object: "Cannot navigate to: {path}", nothing written. A token longer
// than kLongestSecretBytes is refused before anything is written, as every road of the
// service token refuses it (config/service_token.h take_service_token).
Status initialize_drumvale_config(std::string_view token);

// Enables the plugin `name` (plugins.enabled when unset, out of plugins.deny once, its
// entry enabled), opens its channel when it is a built-in one, then adds it to
// panel-channels.json (that file's own failures are ignored).
Status enable_gateway_plugins(std::string_view name);

// Each name in order; the first failure ends the command.
Status enable_gateway_plugins(const std::vector<std::string>& names);

}  // namespace kestrun::sandbox
