#pragma once
// The gateway's status, learnt afresh from the port, the run mode, the sandbox machine or
// the container list, and the configuration file. Starts no gateway command line.
#include <cstdint>
#include <string>

#include "base/outcome.h"

namespace kestrun::gateway {

// "59s", "1m 0s", "1h 2m".
std::string format_uptime(uint64_t seconds);

// The GatewayStatus object, keys in their fixed order. Never fails.
ordered_json get_gateway_status();

}  // namespace kestrun::gateway
