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
// Kestrun provider and the default model: only `token` is put in as the provider's key
// (and as the memory search's, when it goes to the same proxy, and as the Kestrun
// channel's `jwt`, when it holds one); with no provider there yet, nothing is written. A
// container folder of its own (DRUMVALE_CONFIG_DIR) gets models.providers.kestrun replaced
// (the proxy of the setting CONTAINER_PROXY_BASE_URL, `token` as its key, six models) and
// agents.defaults.model.primary set to "kestrun/gemini-3-flash"; other providers, other
// members of `models` and the rest of `model` stay. A member on the way that is not an object: "Cannot navigate to: {path}",
// nothing written.
Status initialize_drumvale_config(std::string_view token);

// Enables the plugin `name` (plugins.enabled when unset, out of plugins.deny once, its
// entry enabled), opens its channel when it is a built-in one, then adds it to
// panel-channels.json (that file's own failures are ignored).
Status enable_gateway_plugins(std::string_view name);

// Each name in order; the first failure ends the command.
Status enable_gateway_plugins(const std::vector<std::string>& names);

}  // namespace kestrun::sandbox
