#pragma once
// Waits on events of the programs a test starts, in place of guesses at how long they take
// on a busy machine. The bounds here are reached only by a fault.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace kestrun::testing {

// Makes `path` a named pipe. A fake that writes its report there (its process ids, say)
// waits for a reader, and slurp(path) waits until the fake has written and closed it.
inline bool make_fifo(const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// True while the process runs (a zombie nobody reaped yet counts as ended).
inline bool process_running(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits until the process has ended; false when it still runs after `bound`.
inline bool wait_until_ended(int pid, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrun::testing
