#pragma once
// Process ids as the platform layer hands them out: one integer type wide enough for the
// ids of every system, so no system's own type appears above the platform layer.
#include <cstdint>

namespace kestrun::platform {

using ProcessId = std::int64_t;

// The id of this process.
ProcessId current_process_id();

// True while a process of that id exists (of any user; a zombie still counts).
bool process_exists(ProcessId pid);

// True when this process runs with the system administrator's rights (root).
bool running_as_superuser();

}  // namespace kestrun::platform
