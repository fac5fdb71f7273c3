// Threads with a chosen stack on Windows: the size is the stack's reservation.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/threads.h"

namespace kestrun::platform {
namespace {

size_t own_stack_size() {
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<size_t>(high - low);
}

TEST(RunOnThreadWithStackWindows, RunsTheWorkOnANewThreadWithThatStackAndWaitsForIt) {
    constexpr size_t kStack = 24 * 1024 * 1024;  // above the usual 1 MiB or 2 MiB
    std::thread::id ran_on;
    size_t stack = 0;
    ASSERT_TRUE(run_on_thread_with_stack(kStack, [&] {
        ran_on = std::this_thread::get_id();
        stack = own_stack_size();
    }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(stack, kStack);
}

TEST(RunOnThreadWithStackWindows, AStackNoAddressSpaceHoldsRunsNothing) {
    bool ran = false;
    EXPECT_FALSE(run_on_thread_with_stack(size_t{1} << 62, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrun::platform
