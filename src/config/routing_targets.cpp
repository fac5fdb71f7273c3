/*
 * Checks a device list handed over as JSON text, then stores it and the sender id in a single
 * configuration call, so that bad input is refused before anything is written.
 */
#include "config/routing_targets.h"

#include <cstdio>
#include <fmt/format.h>

#include "base/json_text.h"
#include "config/dotted_path.h"

namespace kestrun::config {

Status update_kestrun_targets(const std::string& targets_json, const std::string& sender_device_id) {
    auto targets = parse_json_strict<json>(targets_json);
    if (!targets) return fail(fmt::format("Invalid targets JSON: {}", targets.error()));
    if (!targets->is_array()) return fail("targets must be a JSON array");
    // Counted now because the array is moved away in the call below, and the log line still needs
    // its size.
    const size_t count = targets->size();
    TRY(set_gateway_config_values({
        {"channels.kestrun.targets", std::move(*targets)},
        {"channels.kestrun.senderDeviceId", sender_device_id},
    }));
    std::fputs(fmt::format("[Gateway] Kestrun targets updated: {} devices, sender={}\n", count, sender_device_id).c_str(),
               stderr);
    return {};
}

}  // namespace kestrun::config
