#include "workspace/documents/tool_slots.h"

#include <algorithm>
#include <utility>

#include "platform/task_pool.h"

namespace kestrun::workspace {

ToolSlots::ToolSlots(size_t count) : count_(std::max<size_t>(count, 1)), free_(count_) {}

ToolSlots::Slot::Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}

ToolSlots::Slot::~Slot() {
    if (slots_ != nullptr) slots_->give_back();
}

std::optional<ToolSlots::Slot> ToolSlots::take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return std::nullopt;
    if (queue_.empty() && free_ > 0) {
        --free_;
        return Slot(this);
    }
    const uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    lock.unlock();
    // Opened without our lock held: the pool takes its own.
    platform::BlockingSection blocking;
    lock.lock();
    const bool turn = changed_.wait(lock, stop, [&] { return admitted(ticket); });
    if (turn) {
        queue_.pop_front();
        --free_;
    } else {
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    }
    lock.unlock();
    // The next in the queue may take a slot left free, or be first now.
    changed_.notify_all();
    if (!turn) return std::nullopt;
    return Slot(this);
}

size_t ToolSlots::taken() const {
    std::lock_guard lock(mutex_);
    return count_ - free_;
}

size_t ToolSlots::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ToolSlots::give_back() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    changed_.notify_all();
}

ToolSlots& ToolSlots::shared() {
    // Never destroyed: a command may still run while the process exits.
    static ToolSlots* slots = new ToolSlots(kToolsAtOnce);
    return *slots;
}

}  // namespace kestrun::workspace
