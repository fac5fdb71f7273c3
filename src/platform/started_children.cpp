// The children spawn() started and nobody has waited for yet (process.h): a table of their
// process groups that a signal handler can walk, so what the process started ends with it.
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/process.h"

namespace kestrun::platform {

namespace {

// More children at once than the panel ever runs (a few tools, Docker calls, installers);
// one past them is not remembered and ends only by its own means.
constexpr size_t kRemembered = 256;

// Free slots hold 0. Lock-free atomics: read in a signal handler.
std::array<std::atomic<ProcessId>, kRemembered> groups{};
static_assert(std::atomic<ProcessId>::is_always_lock_free);

std::once_flag at_exit;

}  // namespace

void remember_started_child(ProcessId group) {
    if (group <= 1) return;
    std::call_once(at_exit, [] { std::atexit(kill_started_children); });
    for (auto& slot : groups) {
        ProcessId free = 0;
        if (slot.compare_exchange_strong(free, group)) return;
    }
}

void forget_started_child(ProcessId group) {
    if (group <= 1) return;
    for (auto& slot : groups) {
        ProcessId held = group;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

void kill_started_children() {
    for (auto& slot : groups) {
        const ProcessId group = slot.load();
        if (group > 1) kill_process_group(group);
    }
}

}  // namespace kestrun::platform
