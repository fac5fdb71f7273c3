#include "config/ensure_token_steps.h"

namespace kestrun::config {

void sanitize_channel_plugins() {}

void ensure_kestrun_channel(const std::string&) {}

void apply_kestrun_provider_config(const std::string&) {}

}  // namespace kestrun::config
