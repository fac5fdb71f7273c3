#pragma once
// The gateway's access token. Read afresh on every call; never cached, logged or shown
// anywhere but in the answer to the caller.
#include <optional>
#include <string>

namespace kestrun::gateway {

// In the run mode "container", the "drumvale-gateway" entry of the container token file
// (an empty text counts); else
// gateway.auth.token of ~/.drumvale/drumvale.json read as plain JSON, else that of the
// configuration the state-directory rule finds (config::gateway_config_path), else none.
std::optional<std::string> read_gateway_token();

// Has the masker (shell/secrets.h) remember the secrets of the gateway's configuration
// that the gateway may print: every channel credential (the service token, the Kestrun
// channel's `jwt`, among them) and the gateway token as read_gateway_token finds it. A
// few small file reads; calling it again only adds what is new. Called when the panel
// starts and whenever the gateway is launched.
void register_gateway_secrets();

}  // namespace kestrun::gateway
