#pragma once
// The steps of the ensure pass that run only when the interface passes the user's Kestrun
// service token: the channel plugin clean-up, the Kestrun delivery channel and the
// service's model provider with the agent and tool defaults. They are called from
// ensure_gateway_config in this order; for now they change nothing and log nothing.
#include <string>

namespace kestrun::config {

void sanitize_channel_plugins();
void ensure_kestrun_channel(const std::string& kestrun_token);
void apply_kestrun_provider_config(const std::string& kestrun_token);

}  // namespace kestrun::config
