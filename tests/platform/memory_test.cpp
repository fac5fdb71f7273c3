// Handing free memory back: safe from many threads at once, the first calls of a process
// included (where the allocator may still be setting itself up).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace kestrun::platform {
namespace {

TEST(ReleaseFreeMemory, ManyThreadsAtOnceFromTheFirstCall) {
    constexpr int kThreads = 16;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int round = 0; round < 4; ++round) release_free_memory();
        });
    }
    for (auto& thread : threads) thread.join();  // a crash in any of them ends the test
}

}  // namespace
}  // namespace kestrun::platform
