/*
 * Keeps one process-wide set of gateway timings behind a mutex, so a reader gets a whole copy even
 * while another thread replaces it.
 */
#include "gateway/timings.h"

#include <mutex>

namespace kestrun::gateway {

namespace {
std::mutex timings_mutex;
GatewayTimings current_timings;
}  // namespace

GatewayTimings gateway_timings() {
    std::lock_guard lock(timings_mutex);
    return current_timings;
}

void set_gateway_timings(const GatewayTimings& timings) {
    std::lock_guard lock(timings_mutex);
    current_timings = timings;
}

}  // namespace kestrun::gateway
