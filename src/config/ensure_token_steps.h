#pragma once
// The steps of the ensure pass that run only when the interface passes the user's Kestrun
// service token, called from ensure_gateway_config in this order: the channel plugin
// clean-up (channel_cleanup.h), the Kestrun delivery channel, and the service's model
// provider with the agent and tool defaults (provider_defaults.h). Each reads and writes
// the configuration file itself through the store (no json.bak copy), leaves a file it
// cannot read or parse untouched, and writes nothing when a member on its way holds the
// wrong kind of value. They never fail; they report on standard error.
#include <string>

#include "config/channel_cleanup.h"

namespace kestrun::config {

// "[Gateway] Kestrun channel enabled (targets={})" after a successful write.
void ensure_kestrun_channel(const std::string& kestrun_token);

// "[Gateway] Kestrun provider configured: model=kestrun/auto, baseUrl={}" after a
// successful write. Holds the employees' lock while it builds and writes the agent list,
// so an employee added meanwhile is not dropped from it.
void apply_kestrun_provider_config(const std::string& kestrun_token);

}  // namespace kestrun::config
