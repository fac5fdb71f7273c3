#pragma once
// Cheap looks at the gateway: its port, and whether its HTTP interface answers.
#include <cstdint>
#include <string>

#include "base/outcome.h"

namespace kestrun::gateway {

// One connection attempt to 127.0.0.1:18789 under the status probe limit (2 s).
bool gateway_port_answers();

// The command is_gateway_port_alive.
bool is_gateway_port_alive();

// "Gateway: running\nPort: 18789" or "Gateway: not running".
std::string check_drumvale_status();

// GET http://127.0.0.1:{port}/v1/models without credentials under 3 s: true for a 2xx
// status, false for anything else. Fails only with "Failed to create client: {}".
Result<bool> check_gateway_ready(uint16_t port);

}  // namespace kestrun::gateway
