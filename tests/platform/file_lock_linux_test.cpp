// The lock file on Linux: created private, never through a planted link.
#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

class FileLockLinuxTest : public kestrun::testing::ScratchEnv {
protected:
    fs::path lock_path() const { return root / "install/.install.lock"; }
    void SetUp() override {
        ScratchEnv::SetUp();
        fs::create_directories(lock_path().parent_path());
    }
};

// File modes are POSIX: the lock file is the owner's alone.
TEST_F(FileLockLinuxTest, TheLockFileIsPrivate) {
    auto lock = FileLock::acquire(lock_path());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(fs::status(lock_path()).permissions(), kPrivateFile);
}

// Wine makes no symbolic links, so a planted link is tried on Linux only.
TEST_F(FileLockLinuxTest, ALinkInTheLockFilesPlaceIsRefused) {
    const auto victim = root / "victim.txt";
    write_text(victim, "victim");
    fs::create_symlink(victim, lock_path());
    EXPECT_FALSE(FileLock::acquire(lock_path()));
    EXPECT_FALSE(FileLock::try_acquire(lock_path()));
    EXPECT_EQ(slurp(victim), "victim");
}

}  // namespace
}  // namespace kestrun::platform
