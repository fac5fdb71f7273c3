/*
 * Builds a JSON summary from constants alone, so each call gives the same members in the same
 * order.
 */
#include "sandbox/host_resources.h"

#include <cstdint>

namespace kestrun::sandbox {

ordered_json host_resources() {
    ordered_json out;
    out["cpu_cores"] = uint32_t{4};
    out["cpu_model"] = "Unknown";
    out["memory_total_gb"] = 8.0;
    out["memory_available_gb"] = 4.0;
    out["recommended_instances"] = uint32_t{2};
    return out;
}

}  // namespace kestrun::sandbox
