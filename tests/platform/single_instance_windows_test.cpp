// One holder per lock folder on Windows (a named mutex) and the hand-over to it through a
// named pipe, within one process and across two.
#include <gtest/gtest.h>

#include <mutex>

#include "helper_process.h"
#include "platform/single_instance.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun::testing::run_helper;

class InstanceLockWindowsTest : public kestrun::testing::ScratchEnv {
protected:
    fs::path folder() {
        auto dir = make_private_folder(root / "kestrun-panel-test");
        EXPECT_TRUE(dir) << dir.error();
        return *dir;
    }
    static std::unique_ptr<InstanceLock> open_lock(const fs::path& dir) {
        auto lock = InstanceLock::open(dir);
        EXPECT_TRUE(lock) << lock.error();
        return lock ? std::move(*lock) : nullptr;
    }
};

TEST_F(InstanceLockWindowsTest, APrivateFolderIsMadeAndAFileInItsPlaceRefused) {
    auto made = make_private_folder(root / "fresh");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(root / "fresh"));
    EXPECT_TRUE(make_private_folder(root / "fresh")) << "an existing folder is fine";
    kestrun::testing::write_text(root / "file", "");
    EXPECT_EQ(make_private_folder(root / "file").error(), (root / "file").string() + " is not a private folder of this user");
    EXPECT_FALSE(make_private_folder(root / "missing" / "dir"));
    EXPECT_FALSE(InstanceLock::open(root / "missing"));
}

TEST_F(InstanceLockWindowsTest, OneHolderAtATimePerFolder) {
    const auto dir = folder();
    auto first = open_lock(dir);
    auto second = open_lock(dir);
    auto elsewhere = open_lock(*make_private_folder(root / "kestrun-panel-other"));
    ASSERT_TRUE(first && second && elsewhere);
    EXPECT_TRUE(first->try_take());
    EXPECT_TRUE(first->try_take()) << "taking again keeps it";
    EXPECT_FALSE(second->try_take());
    EXPECT_TRUE(elsewhere->try_take()) << "another folder is another lock";
    EXPECT_EQ(run_helper({"instance", dir.string(), "hello"}).second, "<no answer>\n") << "held: not taken, nobody listens";
    first.reset();
    EXPECT_TRUE(second->try_take()) << "the lock goes with its holder";
    second->let_go();
    EXPECT_FALSE(second->try_take()) << "a handle let go of takes nothing";
    EXPECT_EQ(run_helper({"instance", dir.string(), "hello"}).first, 10u) << "free again for another process";
}

TEST_F(InstanceLockWindowsTest, ALaterProcessHandsItsLineToTheHolder) {
    const auto dir = folder();
    auto holder = open_lock(dir);
    ASSERT_TRUE(holder && holder->try_take());
    ASSERT_TRUE(holder->listen());
    EXPECT_EQ(holder->socket_path().string().rfind("\\\\.\\pipe\\KestrunPanel.SingleInstance.", 0), 0u);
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
        5000ms);

    const std::string hand_over = "{\"args\":[\"--open\",\"gr\xc3\xbc\xc3\x9f\"],\"cwd\":\"C:\\\\work\"}";
    EXPECT_EQ(run_helper({"instance", dir.string(), hand_over}), std::make_pair(DWORD{0}, "got " + hand_over + "\n"));
    auto later = open_lock(dir);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->try_take());
    EXPECT_EQ(later->ask_holder("again", 5000ms), "got again");
    EXPECT_EQ(later->ask_holder("say nothing", 5000ms), std::nullopt);
    std::lock_guard lock(m);
    EXPECT_EQ(heard, (std::vector<std::string>{hand_over, "again", "say nothing"}));
}

TEST_F(InstanceLockWindowsTest, NoHolderListeningMeansNoAnswer) {
    const auto dir = folder();
    auto later = open_lock(dir);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->ask_holder("anyone?", 2000ms), std::nullopt);
    {
        auto holder = open_lock(dir);
        ASSERT_TRUE(holder && holder->try_take() && holder->listen());
        holder->serve([](const std::string&, const auto& answer) { answer("here"); }, 2000ms);
        EXPECT_EQ(later->ask_holder("anyone?", 2000ms), "here");
    }
    EXPECT_EQ(later->ask_holder("anyone?", 2000ms), std::nullopt);
    EXPECT_TRUE(later->try_take());
}

}  // namespace
}  // namespace kestrun::platform
