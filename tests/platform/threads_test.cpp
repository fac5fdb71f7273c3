#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "platform/threads.h"

namespace kestrun::platform {
namespace {

// The stack the calling thread was given.
size_t own_stack_size() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

TEST(RunOnThreadWithStack, RunsTheWorkOnANewThreadWithThatStackAndWaitsForIt) {
    constexpr size_t kStack = 24 * 1024 * 1024;  // above every usual default
    std::thread::id ran_on;
    size_t stack = 0;
    ASSERT_TRUE(run_on_thread_with_stack(kStack, [&] {
        ran_on = std::this_thread::get_id();
        stack = own_stack_size();
    }));
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(stack, kStack);
}

TEST(RunOnThreadWithStack, AStackTooSmallForAnyThreadRunsNothing) {
    bool ran = false;
    EXPECT_FALSE(run_on_thread_with_stack(1, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrun::platform
