#pragma once
// The task pool that runs asynchronous commands and background tasks.
//
// It keeps `workers` threads ready for work. Code that is about to block (waiting for a
// child process, a socket, a lock held by a child) opens a BlockingSection: while it is
// open, the pool may start one more thread so that queued tasks still find a free worker.
// A hung child therefore never stops other commands, however few processors there are.
// Extra threads end once they find no work and the pool is back above its target.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrun::platform {

class TaskPool {
public:
    explicit TaskPool(size_t workers);
    ~TaskPool();  // finishes running tasks, drops queued ones, joins every thread
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<void()> task);

    size_t target_workers() const { return target_; }
    size_t thread_count() const;

    // The process-wide pool, made at the first use with one worker per logical processor
    // and alive until the process ends.
    static TaskPool& shared();

private:
    friend class BlockingSection;
    void worker_loop();
    void start_thread_locked();
    void leave_loop_locked();
    void enter_blocking();
    void leave_blocking();

    const size_t target_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;  // threads that left the loop, to be joined
    size_t live_ = 0;     // threads inside worker_loop
    size_t idle_ = 0;     // of those, waiting for work
    size_t blocked_ = 0;  // of those, inside a BlockingSection
    bool stopping_ = false;
};

// Marks the current thread as blocked for the lifetime of the object. Outside a pool
// worker it does nothing.
class BlockingSection {
public:
    BlockingSection();
    ~BlockingSection();
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;

private:
    TaskPool* pool_;
};

// Waits `how_long` in a BlockingSection, or less when a stop is requested on `stop`
// meanwhile (then at once). False when the wait ended through the stop.
bool wait_unless_stopped(std::chrono::milliseconds how_long, std::stop_token stop);

}  // namespace kestrun::platform
