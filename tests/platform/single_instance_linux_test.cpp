// One holder per lock folder on Linux beside single_instance_test.cpp: the folder's and
// files' modes, links, and the local socket's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/single_instance.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::write_text;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

class InstanceLockLinuxTest : public testing::ScratchEnv {
protected:
    fs::path folder() {
        auto dir = make_private_folder(root / std::string(120, 'l'));
        EXPECT_TRUE(dir) << dir.error();
        return *dir;
    }
    std::unique_ptr<InstanceLock> open_lock(const fs::path& dir) {
        auto lock = InstanceLock::open(dir);
        EXPECT_TRUE(lock) << lock.error();
        return lock ? std::move(*lock) : nullptr;
    }
};

// Modes and links are POSIX: the folder is the user's alone, and nothing else passes as it.
TEST_F(InstanceLockLinuxTest, APrivateFolderIsForThisUserAloneAndAnythingElseRefused) {
    ASSERT_TRUE(make_private_folder(root / "fresh"));
    EXPECT_EQ(mode_of(root / "fresh"), 0700u);

    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms(0755));
    fs::create_directory_symlink(root / "fresh", root / "link");
    for (const char* name : {"open", "link"}) {
        auto refused = make_private_folder(root / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), (root / name).string() + " is not a private folder of this user");
    }
    auto unreachable = make_private_folder(root / "missing" / "dir");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "cannot create " + (root / "missing/dir").string() + ": No such file or directory");
}

// The lock is a file on Linux (a mutex on Windows): private, and never a planted link.
TEST_F(InstanceLockLinuxTest, OpeningFailsWithTheFolderOrLockNamed) {
    auto missing = InstanceLock::open(root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open " + (root / "missing").string() + ": No such file or directory");

    const auto dir = folder();
    auto holder = open_lock(dir);
    ASSERT_TRUE(holder && holder->try_take());
    EXPECT_EQ(mode_of(dir / "instance.lock"), 0600u);
    holder.reset();

    fs::remove(dir / "instance.lock");
    fs::create_directory_symlink(root, dir / "instance.lock");
    auto planted = InstanceLock::open(dir);
    ASSERT_FALSE(planted);
    EXPECT_TRUE(planted.error().starts_with("cannot open " + (dir / "instance.lock").string() + ": "))
        << planted.error();
}

// The channel is a socket file on Linux (a named pipe on Windows): a crashed holder's is
// replaced, a gone holder's removed.
TEST_F(InstanceLockLinuxTest, TheSocketFileIsTheHoldersWhileItHolds) {
    const auto dir = folder();
    {
        auto holder = open_lock(dir);
        ASSERT_TRUE(holder && holder->try_take());
        write_text(dir / "instance.sock", "left by a holder that crashed");
        ASSERT_TRUE(holder->listen());
        EXPECT_EQ(holder->socket_path(), dir / "instance.sock");
        EXPECT_EQ(mode_of(holder->socket_path()), 0600u);
        holder->serve([](const std::string& line, const auto& answer) { answer("got " + line); }, 2000ms);
        auto later = open_lock(dir);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->ask_holder("hello", 2000ms), "got hello");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "instance.sock")));
}

}  // namespace
}  // namespace kestrun::platform
