#pragma once
// This user's processes through /proc: the members of a process group (found and killed),
// a process's run, command line and executable, and a test of that executable's path.
// Only processes whose real user is ours are ever listed or killed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_id.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

// Decides from a process's executable path whether it is wanted.
using ExecutableFilter = std::function<bool(const fs::path& executable)>;

// The executable is exactly `path` (also when the file was replaced or deleted since
// the process started).
ExecutableFilter executable_is(fs::path path);

// This user's processes in the process group `group` (an attached child's, attached_child.h),
// in ascending id order; those that ended and wait to be reaped left out. None on Windows, which has no such groups.
std::vector<ProcessId> find_group_processes(ProcessId group);

// Kills one of them (SIGKILL), after checking through a process handle that the id still
// names a process of this user in `group`, and waits up to `wait` for it to end. False when
// it was gone, elsewhere or could not be signalled.
bool kill_group_process(ProcessId pid, ProcessId group,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// One run of a process: its id with the moment it started (clock ticks since boot) and
// the boot it started in. Ids are reused; a run is never.
struct ProcessRun {
    ProcessId pid = 0;
    unsigned long long start_ticks = 0;
    std::string boot_id;
    bool operator==(const ProcessRun&) const = default;
};

// The run a process of this user is now; nothing when it is gone, not ours, or has ended
// and waits to be reaped (a zombie runs no more; Windows: a process whose handle signals).
std::optional<ProcessRun> process_run(ProcessId pid);

// True when the process has ended or is ending: killed, or exited with any status (0
// too), though the system may still be ending its other threads (and closing its files and
// sockets, so process_run still names it until they are done). Such a process is no run
// that is starting. Linux: each of its threads has ended or is on its way out (the system's
// flags or a pending kill show it, also for a thread a tracer holds at its end), or its
// first thread ended with a status other than 0; a first thread that ended alone while
// another runs on is no end of the process. Windows: the process has ended, every thread
// of it (its handle signals; an exit ends the threads before that, and no thread of an
// ended process is left to show).
bool process_is_over(ProcessId pid);

// A process's arguments (argv[0] first) and its executable; nothing when unreadable.
std::optional<std::vector<std::string>> process_command_line(ProcessId pid);
std::optional<fs::path> process_executable(ProcessId pid);

// Kills the tree of `run` (as kill_process_tree does) only when its id still names that
// run: a process that has ended and whose id went to another program is left alone.
// True when the process was signalled.
bool kill_process_run(const ProcessRun& run);

}  // namespace kestrun::platform
