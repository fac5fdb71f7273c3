// What any implementation of the file lock must do: one holder at a time, across threads
// as across processes, released when the holder goes. Lock files and links:
// file_lock_linux_test.cpp; another process holding it: file_lock_windows_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/file_lock.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;
using namespace std::chrono_literals;

class FileLockTest : public kestrun::testing::ScratchEnv {
protected:
    fs::path lock_path() const { return root / "install/.install.lock"; }
    void SetUp() override {
        ScratchEnv::SetUp();
        fs::create_directories(lock_path().parent_path());
    }
};

TEST_F(FileLockTest, ASecondHolderIsRefusedUntilTheFirstIsGone) {
    {
        auto first = FileLock::acquire(lock_path());
        ASSERT_TRUE(first) << first.error().message();

        auto second = FileLock::try_acquire(lock_path());
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_FALSE(second->has_value());

        // Moving the lock keeps it held.
        FileLock moved = std::move(*first);
        EXPECT_FALSE(FileLock::try_acquire(lock_path())->has_value());
    }
    auto again = FileLock::try_acquire(lock_path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST_F(FileLockTest, AWaitingHolderGetsTheLockWhenItIsReleased) {
    auto first = FileLock::acquire(lock_path());
    ASSERT_TRUE(first);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto second = FileLock::acquire(lock_path());
        EXPECT_TRUE(second);
        got = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
    { auto released = std::move(*first); }
    waiter.join();
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace kestrun::platform
