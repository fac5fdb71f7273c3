#pragma once
// How many document tools run at once, for the whole panel. Each tool may take its memory
// limit (1 GiB), so one message of sixteen PDFs, or sixteen calls of the settings page,
// would take sixteen times that if every call started its tool at once. A program takes a
// slot before it starts and gives it back once it has ended; the others wait their turn,
// first come first served. A caller that is no longer waited for (its client has gone)
// leaves the queue, so the slots go to the calls still waited for.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kestrun::workspace {

// Two tools at once: documents still read side by side, and bombs together stay near 2 GiB.
inline constexpr size_t kToolsAtOnce = 2;

class ToolSlots {
public:
    explicit ToolSlots(size_t count);
    ToolSlots(const ToolSlots&) = delete;
    ToolSlots& operator=(const ToolSlots&) = delete;

    // A taken slot; it is given back when the object goes.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class ToolSlots;
        explicit Slot(ToolSlots* slots) : slots_(slots) {}
        ToolSlots* slots_;
    };

    // Waits until a slot is free and this caller's turn has come; nothing when a stop is
    // requested on `stop` first (then at once, the caller out of the queue and the turn
    // passed on). A caller that has to wait does so in a blocking section: the task pool
    // starts another worker meanwhile, so commands waiting here never hold the workers
    // other commands need.
    std::optional<Slot> take(std::stop_token stop = {});

    // The slots taken now.
    size_t taken() const;
    // The callers waiting for one.
    size_t waiting() const;

    // The panel's slots: kToolsAtOnce of them.
    static ToolSlots& shared();

private:
    void give_back();
    // Main lock held: the first in the queue takes a free slot.
    bool admitted(uint64_t ticket) const { return free_ > 0 && !queue_.empty() && queue_.front() == ticket; }

    const size_t count_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    size_t free_;
    // The tickets of the callers waiting, in the order they came.
    std::deque<uint64_t> queue_;
    uint64_t next_ticket_ = 0;
};

}  // namespace kestrun::workspace
