#pragma once
// Looking at processes from the Windows tests: whether one still runs, and a short watch
// for its end (a kill takes effect at once, but the system reports it a moment later).
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/process_id.h"
#include "platform/windows/system.h"

namespace kestrun::testing {

// True while the process runs (an ended one whose handle someone still holds is over).
inline bool running(platform::ProcessId pid) {
    platform::windows::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

inline bool ends_soon(platform::ProcessId pid) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !running(pid);
}

}  // namespace kestrun::testing
