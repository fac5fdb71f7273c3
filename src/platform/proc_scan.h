#pragma once
// Finding and killing processes of this user by the program they run, through /proc.
// Only processes whose real user is ours are ever listed or killed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/process_id.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

// Decides from a process's executable path whether it is wanted.
using ExecutableFilter = std::function<bool(const fs::path& executable)>;

// The executable is exactly `path` (also when the file was replaced or deleted since
// the process started).
ExecutableFilter executable_is(fs::path path);

// The executable lies somewhere inside `folder`.
ExecutableFilter executable_inside(fs::path folder);

// Processes of this user whose executable passes `filter`, in ascending id order,
// never including `excluded`.
std::vector<ProcessId> find_user_processes(const ExecutableFilter& filter, ProcessId excluded);

// Kills one process (SIGKILL), after checking through a process handle that the id still
// names a process of this user whose executable passes `filter` (ids are reused).
// Waits up to `wait` for it to end. False when the process was gone, did not match or
// could not be signalled.
bool kill_user_process(ProcessId pid, const ExecutableFilter& filter,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace kestrun::platform
