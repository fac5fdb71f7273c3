// One holder per lock folder on Linux beside single_instance_test.cpp: the folder's and
// files' modes, links, and the local socket's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Modes and links are POSIX: the folder is the user's alone. One of the user's own that is
// open to others is made private; a link, a file or another user's folder is refused, saying
// which.
TEST_F(InstanceLockLinuxTest, APrivateFolderIsForThisUserAloneAndAnythingElseRefused) {
    fs::create_directories(root / "fresh");
    fs::permissions(root / "fresh", fs::perms(0700));
    fs::create_directories(root / "others");
    const bool superuser = ::geteuid() == 0;
    if (superuser) {
        ASSERT_EQ(::chown((root / "others").c_str(), 65534, 65534), 0);
    }
    fs::create_directory_symlink(root / "fresh", root / "link");
    write_text(root / "file", "");
    struct Case {
        const char* name;
        unsigned mode;       // set before, 0: left as made
        std::string refusal;  // empty: made private
    } cases[] = {
        {"new", 0, ""},
        {"fresh", 0, ""},
        {"open", 0755, ""},
        {"wide", 02777, ""},
        {"link", 0, (root / "link").string() + " is a link, not a folder of this user's own"},
        {"file", 0, (root / "file").string() + " is not a folder"},
        {"others", 0, superuser ? (root / "others").string() + " belongs to another user (uid 65534)" : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode != 0) {
            fs::create_directories(root / c.name);
            ASSERT_EQ(::chmod((root / c.name).c_str(), c.mode), 0);
        }
        auto made = make_private_folder(root / c.name);
        if (c.refusal.empty()) {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(mode_of(root / c.name), 0700u);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), c.refusal);
        }
    }
    EXPECT_EQ(mode_of(root / "fresh"), 0700u) << "the link's target is left as it was";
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
