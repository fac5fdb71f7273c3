// The file lock on Windows (LockFileEx) held by another process: it excludes us until
// that process ends, and the lock file itself stays readable and writable.
#include <gtest/gtest.h>

#include "helper_process.h"
#include "platform/file_lock.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::HelperProcess;
using kestrun::testing::run_helper;

class FileLockWindowsTest : public kestrun::testing::ScratchEnv {
protected:
    fs::path lock_path() const { return root / "install/.install.lock"; }
    void SetUp() override {
        ScratchEnv::SetUp();
        fs::create_directories(lock_path().parent_path());
    }
};

TEST_F(FileLockWindowsTest, AHolderInAnotherProcessExcludesUsUntilItEnds) {
    HelperProcess holder({"hold-lock", lock_path().string()});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.read_line(), "held");

    auto ours = FileLock::try_acquire(lock_path());
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_FALSE(ours->has_value());
    // The lock takes no byte of the content: the file stays readable and writable.
    kestrun::testing::write_text(lock_path(), "pid 1");
    EXPECT_EQ(kestrun::testing::slurp(lock_path()), "pid 1");

    holder.close_input();
    EXPECT_EQ(holder.wait(), 0u);
    auto after = FileLock::try_acquire(lock_path());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->has_value());
    EXPECT_EQ(run_helper({"try-lock", lock_path().string()}).first, 3u) << "and now we exclude the other process";
}

}  // namespace
}  // namespace kestrun::platform
