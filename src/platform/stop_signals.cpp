/*
 * Decides which of two competing threads may end the process, and runs the last callback under a
 * time limit. Both roads compete through one atomic that is never reset, so the first claim stands
 * for good.
 */
#include "platform/stop_signals.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/stop_roads.h"

namespace kestrun::platform {

bool is_stop_signal(int signal) {
    return signal == kHangUpSignal || signal == kInterruptSignal || signal == kQuitSignal ||
           signal == kTerminateSignal;
}

std::string stop_signal_name(int signal) {
    switch (signal) {
        case kHangUpSignal:
            return "SIGHUP";
        case kInterruptSignal:
            return "SIGINT";
        case kQuitSignal:
            return "SIGQUIT";
        case kTerminateSignal:
            return "SIGTERM";
        default:
            return fmt::format("signal {}", signal);
    }
}

namespace {

// 0 while unclaimed, 1 for Stop, 2 for Force.
std::atomic<int> road_to_end{0};

}  // namespace

bool claim_stop_end(StopRoad road) {
    int none = 0;
    return road_to_end.compare_exchange_strong(none, road == StopRoad::Stop ? 1 : 2);
}

bool force_stop(const std::function<void(int)>& on_force, int signal) {
    if (!claim_stop_end(StopRoad::Force)) return false;
    if (!on_force) return true;
    // On a thread of its own: a forcing that hangs cannot keep the process from ending.
    std::packaged_task<void()> task([on_force, signal] { on_force(signal); });
    auto done = task.get_future();
    // The task holds its own copy of `on_force`, so it may outlive this call; unlike one from
    // std::async, this future does not block when destroyed.
    std::thread(std::move(task)).detach();
    (void)done.wait_for(kForcedStopLimit);
    return true;
}

}  // namespace kestrun::platform
