#pragma once
// The two listings of channels with their accounts: from the configuration file (no
// gateway needed) and from the running gateway's status output, with the configuration
// as the fall-back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "config/channels/records.h"
#include "shell/events.h"

namespace kestrun::config {

// The channels of a configuration document: the members of `channels` in key order
// (`defaults` skipped), then the catalogue channels it lacks. Accounts come from an
// `accounts` array (one per element), or an `accounts` object (one per member that is an
// object, id = key); otherwise a channel with a credential key, or with `enabled` true,
// has the one account "default".
std::vector<ChannelInfo> channels_from_config(const json& config);

// The accounts of one channel entry of the configuration, by the rules above.
std::vector<ChannelAccount> configured_accounts(const json& entry);

// channels_from_config over the configuration file; its read error unchanged.
Result<std::vector<ChannelInfo>> list_configured_channels();

// The gateway's `channels status --json` output; "Failed to parse channels status: {}".
Result<std::vector<ChannelInfo>> parse_channels_status(std::string_view text);

// The gateway's listing, else (cannot run, non-zero exit, time-out, output that is not
// the status JSON) the configuration's, silently.
Result<std::vector<ChannelInfo>> list_channels_live(const App& app);

// {channel, accountId, linked, connected, enabled} of the account asked for (the first
// account without an id); without such an account {channel, linked, connected, enabled}
// all false. "Channel not found: {}" for a channel the listing lacks.
Result<ordered_json> get_channel_login_status(const std::string& channel, const std::optional<std::string>& account_id);

// The channels of the catalogue as [{name, label}].
ordered_json supported_channels();

}  // namespace kestrun::config
