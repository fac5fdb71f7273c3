#pragma once
// The channel credentials the panel hands to, or finds beside, the gateway's command line
// and the gateway itself, remembered by the log masker (shell/secrets.h) when the panel
// starts, before the command line runs and when the gateway is launched, so that the
// gateway echoing one (an "invalid token …" on its standard error, say) never carries it
// into a log or onto the page. Remembering a credential again costs nothing.
#include <string_view>

#include "base/outcome.h"

namespace kestrun::config {

// Registers the texts of `config`'s credential members (`botToken`, `token`, `appToken`
// and any other member whose name holds "token", "secret", "password" or "jwt", any case),
// nested objects and arrays included.
void register_channel_credentials(const json& config);

// The same for every channel entry and account of the gateway's configuration
// (`channels`). A configuration that cannot be read registers nothing.
void register_configured_channel_credentials();

// Whether a member of that name holds a credential.
bool is_credential_member(std::string_view name);

}  // namespace kestrun::config
