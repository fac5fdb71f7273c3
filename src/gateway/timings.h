#pragma once
// Every wait and time limit of the gateway runtime in one place, so tests can shorten
// them instead of sleeping. The product's values are the defaults.
#include <chrono>
#include <functional>

namespace kestrun::gateway {

struct GatewayTimings {
    std::chrono::milliseconds status_probe{2000};         // port probe of the status commands
    std::chrono::milliseconds container_listing{5000};    // container list of the status
    std::chrono::milliseconds ready_request{3000};        // GET /v1/models
    std::chrono::milliseconds port_identity{2000};        // GET /v1/models of whatever holds the port
    std::chrono::milliseconds stop_settle{300};           // after killing, before the probe
    std::chrono::milliseconds stop_probe{1000};           // probe after the kills
    std::chrono::milliseconds stop_release{1000};         // wait for file handles before the lock clean-up
    std::chrono::milliseconds chat_request{120000};       // whole chat request, headers to body end
    std::chrono::milliseconds chat_connect{10000};        // connect limit of both chat requests
    std::chrono::milliseconds chat_retry_pause{3000};     // after a refused connection
    std::chrono::milliseconds stream_headers{120000};     // wait for the streamed reply's status line
    std::chrono::milliseconds stream_idle{300000};        // streamed reply: longest pause between pieces
    std::chrono::milliseconds start_port_probe{1000};     // probe before the launch
    std::chrono::milliseconds spawn_check_delay{3000};    // look at the launched gateway this much later
    std::chrono::milliseconds spawn_check_probe{2000};    // probe of that look, and of the readiness watch
    std::chrono::milliseconds ready_poll{250};            // between two probes until the launched gateway answers
    std::chrono::milliseconds restart_pause{1000};        // between the stop and the start of a restart
    std::chrono::milliseconds start_grace{60000};         // the launched gateway's readiness is watched this long
    std::chrono::milliseconds sandbox_wait{120000};       // for the sandbox's forwarded port
    std::chrono::milliseconds sandbox_wait_tcg{600000};   // the same without hardware acceleration
    std::chrono::milliseconds sandbox_connect{3000};      // one connection attempt of that wait
    std::chrono::milliseconds sandbox_pause{3000};        // between those attempts
    // The wait between two chat attempts; unset, a sleep of chat_retry_pause. A test waits
    // there for its gateway to listen, rather than guess how long its start takes.
    std::function<void(std::chrono::milliseconds)> chat_retry_wait;
    double install_daemon_limit_seconds = 60;
    double gateway_logs_limit_seconds = 30;
};

// The timings in force; the defaults unless a test replaced them.
GatewayTimings gateway_timings();
void set_gateway_timings(const GatewayTimings& timings);

}  // namespace kestrun::gateway
