#pragma once
// A fixed summary of the host's resources with the recommended number of gateway
// instances. It measures nothing (detect_hardware examines the machine).
#include "base/outcome.h"

namespace kestrun::sandbox {

// {cpu_cores 4, cpu_model "Unknown", memory_total_gb 8.0, memory_available_gb 4.0,
// recommended_instances 2}, in that order.
ordered_json host_resources();

}  // namespace kestrun::sandbox
