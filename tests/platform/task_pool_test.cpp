/*
 * Drives small pools through queueing, growth and shutdown. A task fulfils a promise on reaching a
 * known point and a closed Gate can hold it there, so the test reads thread_count() or submits
 * more work in a settled state. The waits on those promises go through ready(), which is bounded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/task_pool.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;

// A gate tasks wait at until the test opens it.
struct Gate {
    std::promise<void> opener;
    // Declared after opener because members initialize in that order. The shared state remembers
    // the opening, so a late wait() returns at once; a second open() would throw.
    std::shared_future<void> opened = opener.get_future().share();
    void open() { opener.set_value(); }
    void wait() const { opened.wait(); }
};

// False after 30 seconds, so a task that never runs fails the test instead of hanging it.
bool ready(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

TEST(TaskPool, RunsEveryTaskOnItsOwnWorkersWithinItsTarget) {
    TaskPool pool(2);
    EXPECT_EQ(pool.target_workers(), 2u);
    std::atomic<int> done{0};
    std::atomic<bool> on_caller{false};
    std::promise<void> all;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 20; ++i) {
        pool.submit([&] {
            if (std::this_thread::get_id() == caller) on_caller = true;
            // The atomic increment gives each task its own number, so just one sees 20 and the
            // promise is set once.
            if (++done == 20) all.set_value();
        });
    }
    auto finished = all.get_future();
    ASSERT_TRUE(ready(finished));
    EXPECT_FALSE(on_caller);
    EXPECT_LE(pool.thread_count(), 2u);
    EXPECT_EQ(TaskPool(0).target_workers(), 1u) << "never a pool without workers";
}

TEST(TaskPool, ABusyWorkerMakesLaterTasksWait) {
    TaskPool pool(1);
    Gate gate;
    std::promise<void> started, second_ran;
    pool.submit([&] {
        started.set_value();
        gate.wait();
    });
    // The worker must be inside the first task before the second is submitted, or the count below
    // would prove nothing.
    auto running = started.get_future();
    ASSERT_TRUE(ready(running));
    pool.submit([&] { second_ran.set_value(); });
    EXPECT_EQ(pool.thread_count(), 1u) << "no thread beyond the target for a worker that is not blocked";
    gate.open();
    auto second = second_ran.get_future();
    EXPECT_TRUE(ready(second));
}

TEST(TaskPool, AWorkerInsideABlockingSectionLetsQueuedTasksRunAndTheExtraThreadEndsAfterwards) {
    TaskPool pool(1);
    Gate gate;
    std::promise<void> blocked, second_ran;
    pool.submit([&] {
        // Lives until the lambda returns, so the worker counts as blocked throughout gate.wait().
        BlockingSection blocking;
        blocked.set_value();
        gate.wait();
    });
    auto in_section = blocked.get_future();
    ASSERT_TRUE(ready(in_section));
    pool.submit([&] { second_ran.set_value(); });
    auto second = second_ran.get_future();
    // The gate is still closed, so the second task needed another thread: one blocked plus one
    // extra makes two.
    EXPECT_TRUE(ready(second)) << "the queued task ran while the only worker was blocked";
    EXPECT_EQ(pool.thread_count(), 2u);

    gate.open();
    // Polls for at most 500 * 10 ms = 5 s, as the extra thread ends some time after its work.
    for (int i = 0; i < 500 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.thread_count(), 1u) << "back to the target once the work is done";
}

TEST(TaskPool, DestructionWaitsForTheRunningTask) {
    auto pool = std::make_unique<TaskPool>(1);
    Gate gate;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    pool->submit([&] {
        started.set_value();
        gate.wait();
        // Widens the gap between gate and flag, so a destructor that did not wait would be caught
        // with finished still false.
        std::this_thread::sleep_for(20ms);
        finished = true;
    });
    auto running = started.get_future();
    ASSERT_TRUE(ready(running));
    // Opened from another thread because reset() blocks this one until the task has ended.
    std::thread opener([&] { gate.open(); });
    pool.reset();
    EXPECT_TRUE(finished) << "the destructor joined the worker";
    opener.join();
}

TEST(TaskPool, ABlockingSectionOutsideAPoolDoesNothing) {
    TaskPool pool(1);
    { BlockingSection blocking; }
    EXPECT_EQ(pool.thread_count(), 0u) << "threads start with the first task";
}

}  // namespace
}  // namespace kestrun::platform
