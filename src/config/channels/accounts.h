#pragma once
// The commands that change a channel's accounts: add, remove and log out through the
// gateway's command line (which owns the account data); enable or disable in the
// configuration file; clear a login's stored credentials.
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::config {

// "channels add --channel=C --account=A" with "--bot-token=", "--token=", "--app-token="
// for the text members botToken, token, appToken of `config` (when it is an object).
// Errors: the validation's, "Failed to run command: {}", "Command timed out after {}s",
// "Failed to add channel: {standard error}".
Status add_channel_account(const App& app, const std::string& channel, const std::string& account_id,
                           const json& config);

// "channels remove --channel=C --account=A --delete"; "Failed to remove channel: {}".
Status remove_channel_account(const App& app, const std::string& channel, const std::string& account_id);

// "channels logout --channel=C [--account=A]"; "Failed to logout: {}". After the gateway
// logged out, the channel's plugin is denied in the configuration and the channel leaves
// panel-channels.json; failures of those two steps are silent.
Status channel_logout(const App& app, const std::string& channel, const std::optional<std::string>& account_id);

// Sets `enabled` of one account in the configuration. "Channel not found: {}" when the
// configuration has no such channel entry, "Account not found: {}" when the channel has
// no account of that id; nothing is written then. A channel without `accounts` whose
// listing shows "default" gets `accounts.default.enabled`.
Status set_channel_enabled(const std::string& channel, const std::string& account_id, bool enabled);

// Deletes credentials/<channel>/<account or "default"> under the gateway state folder.
// A link in the account's place is removed as a link; a link on the way is refused.
Status clear_channel_credentials(const std::string& channel, const std::optional<std::string>& account_id);

}  // namespace kestrun::config
