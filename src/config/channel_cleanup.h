#pragma once
// The channel plugin clean-up of the ensure pass (run only with the service token): the
// ten built-in channel plugins stay denied and switched off unless the user switched
// them on through the panel (panel-channels.json beside the configuration file); keys the
// gateway refuses are stripped from channel entries; accounts of channels the user did
// not enable are switched off; a memory plugin is selected; two obsolete plugin settings
// go and the lossless-vale entry is added.
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::config {

// The built-in channel plugins, in the order they are denied.
inline constexpr std::string_view kBuiltinChannelPlugins[] = {
    "slack", "discord", "signal", "telegram", "whatsapp", "googlechat", "line", "matrix", "msteams", "zalo",
};

struct CleanupReport {
    bool changed = false;
    std::vector<std::string> lines;  // the "[Gateway] ..." lines, in order, without line breaks
};

// The clean-up's changes to `document`, given the user's list of enabled names.
CleanupReport clean_channel_plugins(json& document, const std::vector<std::string>& user_enabled);

// The step: reads the configuration (a missing, unreadable or unparsable file is left
// alone), cleans it, writes it only when something changed (no json.bak copy) and prints
// its lines to standard error, the closing one after the write.
void sanitize_channel_plugins();

}  // namespace kestrun::config
