// What any implementation of the file lock must do: one holder at a time, across threads
// as across processes (the helper lock_holder), released when the holder goes, the lock
// file's content left alone. Private lock files and links: file_lock_linux_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/file_lock.h"
#include "support/test_env.h"
#include "test_system.h"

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

TEST_F(FileLockTest, AHolderInAnotherProcessExcludesUsUntilItEnds) {
    const auto held = root / "held";
    const auto release = root / "release";
    auto holder = spawn(testing::helper_command("lock_holder",
                                                {"hold", lock_path().string(), held.string(), release.string()}));
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_EQ(testing::published(held), "held");

    auto ours = FileLock::try_acquire(lock_path());
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_FALSE(ours->has_value());
    // The lock takes no byte of the content: the file stays readable and writable.
    write_text(lock_path(), "pid 1");
    EXPECT_EQ(slurp(lock_path()), "pid 1");

    write_text(release, "");
    EXPECT_TRUE(holder->wait().success());
    auto after = FileLock::try_acquire(lock_path());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->has_value());
    auto tried = testing::run_helper("lock_holder", {"try", lock_path().string()});
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_EQ(tried->status.code, 3) << "and now we exclude the other process";
}

}  // namespace
}  // namespace kestrun::platform
