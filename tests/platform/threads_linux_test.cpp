// Threads with a chosen stack on Linux beside threads_test.cpp.
#include <gtest/gtest.h>

#include "platform/threads.h"

namespace kestrun::platform {
namespace {

// POSIX refuses a stack below its minimum; Windows rounds any size up to its own.
TEST(RunOnThreadWithStack, AStackTooSmallForAnyThreadRunsNothing) {
    bool ran = false;
    EXPECT_FALSE(run_on_thread_with_stack(1, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrun::platform
