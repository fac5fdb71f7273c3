#pragma once
// The devices the gateway's Kestrun channel may address, and the panel's own device id.
#include <string>

#include "base/outcome.h"

namespace kestrun::config {

// Stores the JSON array in `targets_json` at channels.kestrun.targets and the sender id at
// channels.kestrun.senderDeviceId, both in one read-modify-write that writes only when
// something changed. Errors: "Invalid targets JSON: {}", "targets must be a JSON array",
// and the configuration's read and write errors.
Status update_kestrun_targets(const std::string& targets_json, const std::string& sender_device_id);

}  // namespace kestrun::config
