#pragma once
// Every wait and time limit of the gateway runtime in one place, so tests can shorten
// them instead of sleeping. The product's values are the defaults.
#include <chrono>

namespace kestrun {

struct GatewayTimings {
    std::chrono::milliseconds status_probe{2000};         // port probe of the status commands
    std::chrono::milliseconds container_listing{5000};    // container list of the status
    std::chrono::milliseconds ready_request{3000};        // GET /v1/models
    std::chrono::milliseconds stop_settle{300};           // after killing, before the probe
    std::chrono::milliseconds stop_probe{1000};           // probe after the kills
    std::chrono::milliseconds stop_release{1000};         // wait for file handles before the lock clean-up
    double install_daemon_limit_seconds = 60;
    double gateway_logs_limit_seconds = 30;
};

// The timings in force; the defaults unless a test replaced them.
GatewayTimings gateway_timings();
void set_gateway_timings(const GatewayTimings& timings);

}  // namespace kestrun
