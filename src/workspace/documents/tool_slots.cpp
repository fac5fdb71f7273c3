#include "workspace/documents/tool_slots.h"

#include <algorithm>
#include <utility>

#include "platform/task_pool.h"

namespace kestrun::workspace {

ToolSlots::ToolSlots(size_t count) : count_(std::max<size_t>(count, 1)) {}

ToolSlots::Slot::Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}

ToolSlots::Slot::~Slot() {
    if (slots_ != nullptr) slots_->give_back();
}

ToolSlots::Slot ToolSlots::take() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    if (admitted(ticket)) return Slot(this);
    lock.unlock();
    // Opened without our lock held: the pool takes its own.
    platform::BlockingSection blocking;
    lock.lock();
    freed_.wait(lock, [&] { return admitted(ticket); });
    return Slot(this);
}

size_t ToolSlots::taken() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::min<uint64_t>(next_ticket_ - given_back_, count_));
}

void ToolSlots::give_back() {
    {
        std::lock_guard lock(mutex_);
        ++given_back_;
    }
    freed_.notify_all();
}

ToolSlots& ToolSlots::shared() {
    // Never destroyed: a command may still run while the process exits.
    static ToolSlots* slots = new ToolSlots(kToolsAtOnce);
    return *slots;
}

}  // namespace kestrun::workspace
