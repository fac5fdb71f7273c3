#pragma once
// The channel's place in panel-channels.json (the names the user enabled through the
// panel), as the logout changes it.
#include <string>

namespace kestrun::config {

// Removes the first element equal to `channel` from panel-channels.json in the gateway
// state folder when the file exists and is an array of texts; true when it was removed
// and the file rewritten. Every failure leaves the file as it is and answers false.
bool remove_from_panel_channels(const std::string& channel);

}  // namespace kestrun::config
