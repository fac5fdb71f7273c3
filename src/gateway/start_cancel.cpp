#include "gateway/start_cancel.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "gateway/desired_state.h"

namespace kestrun::gateway {

namespace {

// The starts under way, and the order between a stop's record and a launch.
struct Starts {
    std::mutex mutex;
    std::vector<std::stop_source*> under_way;
};

Starts& starts() {
    static Starts instance;
    return instance;
}

}  // namespace

StartTicket::StartTicket() {
    auto& all = starts();
    std::lock_guard lock(all.mutex);
    all.under_way.push_back(&source_);
}

StartTicket::~StartTicket() {
    auto& all = starts();
    std::lock_guard lock(all.mutex);
    std::erase(all.under_way, &source_);
}

bool StartTicket::unless_cancelled(const std::function<void()>& act) const {
    std::lock_guard lock(starts().mutex);
    if (source_.stop_requested()) return false;
    act();
    return true;
}

void record_gateway_stop() {
    auto& all = starts();
    std::lock_guard lock(all.mutex);
    // Recorded before anything is stopped: the interface's auto-restart starts a gateway
    // whose port is dead while the desired state says "running".
    write_desired_state("stopped");
    for (auto* source : all.under_way) source->request_stop();
}

size_t starts_under_way() {
    auto& all = starts();
    std::lock_guard lock(all.mutex);
    return all.under_way.size();
}

}  // namespace kestrun::gateway
