// Threads with a chosen stack on every system, and the stop handshake every worker that
// waits on a stop token relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/threads.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

TEST(RunOnThreadWithStack, RunsTheWorkOnANewThreadWithThatStackAndWaitsForIt) {
    constexpr size_t kStack = 24 * 1024 * 1024;  // above every usual default (8 MiB, 1 or 2 MiB)
    std::thread::id ran_on;
    size_t stack = 0;
    ASSERT_TRUE(run_on_thread_with_stack(kStack, [&] {
        ran_on = std::this_thread::get_id();
        stack = testing::current_thread_stack_size();
    }));
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(stack, kStack);
}

TEST(RunOnThreadWithStack, AStackNoAddressSpaceHoldsRunsNothing) {
    bool ran = false;
    EXPECT_FALSE(run_on_thread_with_stack(size_t{1} << 62, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

// A stop callback ended while another thread's stop runs it waits for that run to end, and
// no longer: so ends a worker's wait on a stop token (a condition_variable_any's) that the
// server's thread stops as the client goes. Each round crosses the two; a wake-up the
// handshake loses keeps a round waiting for good, and the test fails at its bound.
TEST(StopCallback, EndedWhileAStopRunsItWaitsOnlyForThatRun) {
    static constexpr int kRounds = 1000;
    static constexpr auto kRun = std::chrono::microseconds(200);  // long enough for the end to wait on it
    constexpr auto kFaultWait = std::chrono::seconds(30);
    struct Crossing {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::stop_source> to_stop;  // handed to the stopping thread
        bool over = false;
        int rounds = 0;
    };
    auto crossing = std::make_shared<Crossing>();
    std::thread stopper([crossing] {
        for (;;) {
            std::unique_lock lock(crossing->mutex);
            crossing->changed.wait(lock, [&] { return crossing->over || crossing->to_stop; });
            if (crossing->over) return;
            auto source = *std::exchange(crossing->to_stop, std::nullopt);
            lock.unlock();
            source.request_stop();
        }
    });
    std::thread ender([crossing] {
        for (int round = 0; round < kRounds; ++round) {
            std::stop_source source;
            std::atomic<bool> running{false};
            std::optional<std::stop_callback<std::function<void()>>> callback;
            callback.emplace(source.get_token(), std::function<void()>([&running] {
                running = true;
                const auto until = std::chrono::steady_clock::now() + kRun;
                while (std::chrono::steady_clock::now() < until) {
                }
            }));
            {
                std::lock_guard lock(crossing->mutex);
                crossing->to_stop = source;
            }
            crossing->changed.notify_all();
            while (!running) std::this_thread::yield();
            callback.reset();  // while the stopping thread runs it
        }
        std::lock_guard lock(crossing->mutex);
        crossing->rounds = kRounds;
        crossing->changed.notify_all();
    });
    std::unique_lock lock(crossing->mutex);
    const bool ended = crossing->changed.wait_for(lock, kFaultWait, [&] { return crossing->rounds == kRounds; });
    crossing->over = true;
    lock.unlock();
    crossing->changed.notify_all();
    stopper.join();
    if (ended) {
        ender.join();
    } else {
        ender.detach();  // waits for good; what it holds is its own
    }
    EXPECT_TRUE(ended) << "a stop callback's end waited past its run";
}

}  // namespace
}  // namespace kestrun::platform
