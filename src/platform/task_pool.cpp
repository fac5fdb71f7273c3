/*
 * Runs queued tasks on worker threads and adjusts their number as some of them block. submit
 * queues a task, then wakes an idle worker or may start one; worker_loop takes tasks in order
 * until it leaves. One mutex guards the queue and the counters, and live_ - blocked_, the workers
 * able to run, is what gets compared with target_.
 */
#include "platform/task_pool.h"

namespace kestrun::platform {

namespace {
// Set by each worker for itself, so a BlockingSection finds its pool; null on other threads.
thread_local TaskPool* current_pool = nullptr;
}

TaskPool::TaskPool(size_t workers) : target_(workers == 0 ? 1 : workers) {}

TaskPool::~TaskPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        // Joined outside the lock, because a worker needs mutex_ to leave its loop.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

TaskPool& TaskPool::shared() {
    // Never destroyed: tasks may still run while the process exits.
    static TaskPool* pool = new TaskPool(std::thread::hardware_concurrency());
    return *pool;
}

size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void TaskPool::start_thread_locked() {
    // Join threads that have left the loop, so finished extra workers hold no stacks.
    for (auto id : finished_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                // Cannot deadlock under mutex_: the thread added its id to finished_ while holding
                // the mutex and has released it since.
                it->join();
                threads_.erase(it);
                break;
            }
        }
    }
    finished_.clear();
    ++live_;
    threads_.emplace_back([this] { worker_loop(); });
}

void TaskPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
        wake_.notify_one();
    } else if (live_ - blocked_ < target_) {
        start_thread_locked();
    }
}

void TaskPool::worker_loop() {
    current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty()) {
            // With target 4, 5 live and 1 blocked, 4 is not above 4 and the worker stays; with
            // none blocked, it leaves.
            if (stopping_ || live_ - blocked_ > target_) return leave_loop_locked();
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (stopping_) return leave_loop_locked();
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        // Frees the captures before locking: a destructor among them that calls submit would
        // deadlock on mutex_.
        task = nullptr;
        lock.lock();
    }
}

void TaskPool::leave_loop_locked() {
    --live_;
    finished_.push_back(std::this_thread::get_id());
}

void TaskPool::enter_blocking() {
    std::lock_guard lock(mutex_);
    ++blocked_;
    if (!stopping_ && idle_ == 0 && !queue_.empty() && live_ - blocked_ < target_) start_thread_locked();
}

void TaskPool::leave_blocking() {
    std::lock_guard lock(mutex_);
    --blocked_;
}

BlockingSection::BlockingSection() : pool_(current_pool) {
    if (pool_ != nullptr) pool_->enter_blocking();
}

BlockingSection::~BlockingSection() {
    if (pool_ != nullptr) pool_->leave_blocking();
}

bool wait_unless_stopped(std::chrono::milliseconds how_long, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (how_long.count() <= 0) return true;
    BlockingSection blocking;
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing but the stop (or the time) ends the wait: nobody notifies `woken`.
    woken.wait_for(lock, stop, how_long, [] { return false; });
    // Also false when the stop came just as the time ran out.
    return !stop.stop_requested();
}

}  // namespace kestrun::platform
