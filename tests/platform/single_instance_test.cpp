#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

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

class InstanceLockTest : public testing::ScratchEnv {
protected:
    // Deep enough that the socket's path alone would not fit a socket address.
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

TEST_F(InstanceLockTest, APrivateFolderIsMadeForThisUserAloneAndAnythingElseRefused) {
    auto made = make_private_folder(root / "fresh");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, root / "fresh");
    EXPECT_EQ(mode_of(root / "fresh"), 0700u);
    EXPECT_TRUE(make_private_folder(root / "fresh")) << "an existing private folder is fine";

    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms(0755));
    fs::create_directory_symlink(root / "fresh", root / "link");
    write_text(root / "file", "");
    for (const char* name : {"open", "link", "file"}) {
        auto refused = make_private_folder(root / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), (root / name).string() + " is not a private folder of this user");
    }
    auto unreachable = make_private_folder(root / "missing" / "dir");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "cannot create " + (root / "missing/dir").string() + ": No such file or directory");
}

TEST_F(InstanceLockTest, OneHolderAtATime) {
    const auto dir = folder();
    auto first = open_lock(dir);
    auto second = open_lock(dir);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->try_take());
    EXPECT_FALSE(second->try_take());
    EXPECT_EQ(mode_of(dir / "instance.lock"), 0600u);
    first.reset();
    EXPECT_TRUE(second->try_take()) << "the lock goes with its holder";
    second->let_go();
    EXPECT_FALSE(second->try_take()) << "a handle let go of takes nothing";
}

TEST_F(InstanceLockTest, TheHolderHearsALineAndAnswersIt) {
    const auto dir = folder();
    auto holder = open_lock(dir);
    ASSERT_TRUE(holder && holder->try_take());
    write_text(dir / "instance.sock", "left by a holder that crashed");
    ASSERT_TRUE(holder->listen());
    EXPECT_EQ(holder->socket_path(), dir / "instance.sock");
    EXPECT_EQ(mode_of(holder->socket_path()), 0600u);

    std::mutex m;
    std::vector<std::string> heard;
    holder->serve(
        [&](const std::string& line, const std::function<void(std::string_view)>& answer) {
            {
                std::lock_guard lock(m);
                heard.push_back(line);
            }
            if (line != "say nothing") answer("got " + line);
        },
        2000ms);

    auto later = open_lock(dir);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->try_take());
    EXPECT_EQ(later->ask_holder("hello {\"a\": 1}", 2000ms), "got hello {\"a\": 1}");
    EXPECT_EQ(later->ask_holder("say nothing", 2000ms), std::nullopt);
    std::lock_guard lock(m);
    EXPECT_EQ(heard, (std::vector<std::string>{"hello {\"a\": 1}", "say nothing"}));
}

TEST_F(InstanceLockTest, NoHolderListeningMeansNoAnswerAndAGoneHolderLeavesNoSocket) {
    const auto dir = folder();
    auto later = open_lock(dir);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->ask_holder("anyone?", 2000ms), std::nullopt) << "nobody listens";
    {
        auto holder = open_lock(dir);
        ASSERT_TRUE(holder && holder->try_take() && holder->listen());
        holder->serve([](const std::string&, const auto& answer) { answer("here"); }, 2000ms);
        EXPECT_EQ(later->ask_holder("anyone?", 2000ms), "here");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "instance.sock")));
    EXPECT_EQ(later->ask_holder("anyone?", 2000ms), std::nullopt);
    EXPECT_TRUE(later->try_take());
}

TEST_F(InstanceLockTest, OpeningFailsWithTheFolderOrLockNamed) {
    auto missing = InstanceLock::open(root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open " + (root / "missing").string() + ": No such file or directory");

    const auto dir = folder();
    fs::create_directory_symlink(root, dir / "instance.lock");
    auto planted = InstanceLock::open(dir);
    ASSERT_FALSE(planted);
    EXPECT_TRUE(planted.error().starts_with("cannot open " + (dir / "instance.lock").string() + ": "))
        << planted.error();
}

}  // namespace
}  // namespace kestrun::platform
