// Threads with a chosen stack on every system.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrun::platform
