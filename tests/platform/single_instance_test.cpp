// One holder per lock folder on every system, and the hand-over of a line to it, within
// one process and from another (the helper instance_peer). The lock's files and modes:
// single_instance_linux_test.cpp; the pipe's name: single_instance_windows_test.cpp.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/single_instance.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::write_text;

// A later start of the program at `dir` with `line`: its exit code and what it printed.
std::pair<std::optional<int>, std::string> later_start(const fs::path& dir, const std::string& line) {
    auto ran = testing::run_helper("instance_peer", {dir.string(), line});
    // A helper that could not be run yields no exit code and the error as its text, so the
    // comparison in the calling test fails and shows the cause.
    if (!ran) return {std::nullopt, ran.error()};
    return {ran->status.code, ran->out};
}

class InstanceLockTest : public testing::ScratchEnv {
protected:
    // Deep enough that the socket's path alone would not fit a socket address.
    fs::path folder(const std::string& name = std::string(120, 'l')) {
        auto dir = make_private_folder(root / name);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(dir) << dir.error();
        return *dir;
    }
    static std::unique_ptr<InstanceLock> open_lock(const fs::path& dir) {
        auto lock = InstanceLock::open(dir);
        EXPECT_TRUE(lock) << lock.error();
        // On failure the caller gets nullptr, which the tests check with their own ASSERT before
        // using the lock.
        return lock ? std::move(*lock) : nullptr;
    }
};

TEST_F(InstanceLockTest, APrivateFolderIsMadeAndAFileInItsPlaceRefused) {
    auto made = make_private_folder(root / "fresh");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, root / "fresh");
    EXPECT_TRUE(fs::is_directory(root / "fresh"));
    EXPECT_TRUE(make_private_folder(root / "fresh")) << "an existing private folder is fine";

    write_text(root / "file", "");
    auto refused = make_private_folder(root / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (root / "file").string() + " is not a folder");
    // The parent folder is not made along the way; just the last part of the path may be new.
    EXPECT_FALSE(make_private_folder(root / "missing" / "dir"));
    EXPECT_FALSE(InstanceLock::open(root / "missing"));
}

TEST_F(InstanceLockTest, OneHolderAtATimePerFolder) {
    const auto dir = folder();
    auto first = open_lock(dir);
    // Opening a handle takes nothing. Several can be open on one folder, and try_take decides
    // which of them holds it.
    auto second = open_lock(dir);
    auto elsewhere = open_lock(folder("other"));
    ASSERT_TRUE(first && second && elsewhere);
    EXPECT_TRUE(first->try_take());
    EXPECT_TRUE(first->try_take()) << "taking again keeps it";
    EXPECT_FALSE(second->try_take());
    EXPECT_TRUE(elsewhere->try_take()) << "another folder is another lock";
    // The same rule seen from another process. The holder has not called listen, so the peer finds
    // the lock held and gets no reply to its line.
    EXPECT_EQ(later_start(dir, "hello").second, "<no answer>\n") << "held: not taken, nobody listens";
    first.reset();
    // The handle was opened while the lock was still held, and it can take the lock now without
    // being opened again.
    EXPECT_TRUE(second->try_take()) << "the lock goes with its holder";
    second->let_go();
    EXPECT_FALSE(second->try_take()) << "a handle let go of takes nothing";
    // The peer ends with 10 when it could take the lock itself. The second object still exists
    // here, so it was let_go that freed the lock, not its destruction.
    EXPECT_EQ(later_start(dir, "hello").first, 10) << "free again for another process";
}

TEST_F(InstanceLockTest, TheHolderHearsALineAndAnswersIt) {
    const auto dir = folder();
    auto holder = open_lock(dir);
    ASSERT_TRUE(holder && holder->try_take());
    // The order matters: take the lock, then listen, then serve. A peer that finds the lock held
    // turns to whoever listens.
    ASSERT_TRUE(holder->listen());
    // The handler runs on another thread, as this one is blocked in ask_holder while it waits for
    // the reply; heard is shared between the two.
    std::mutex m;
    std::vector<std::string> heard;
    holder->serve(
        [&](const std::string& line, const std::function<void(std::string_view)>& answer) {
            {
                // Held for the push alone and released before answering, so that sending a reply
                // never happens under the lock.
                std::lock_guard lock(m);
                heard.push_back(line);
            }
            if (line != "say nothing") answer("got " + line);
        },
        5000ms);

    // A later start hands over its arguments and folder.
    const std::string hand_over = "{\"args\":[\"--open\",\"gr\xc3\xbc\xc3\x9f\"],\"cwd\":\"C:\\\\work\"}";
    // Quotes, backslashes and UTF-8 bytes must come back unchanged. The peer ends with 0 when it
    // was answered and prints the answer with a newline.
    EXPECT_EQ(later_start(dir, hand_over), std::make_pair(std::optional<int>(0), "got " + hand_over + "\n"));
    auto later = open_lock(dir);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->try_take());
    EXPECT_EQ(later->ask_holder("hello {\"a\": 1}", 5000ms), "got hello {\"a\": 1}");
    // No answer does not mean the line was lost: it still appears in heard below.
    EXPECT_EQ(later->ask_holder("say nothing", 5000ms), std::nullopt);
    std::lock_guard lock(m);
    // All three lines in the order they were sent, the first from the other process and the rest
    // from this one.
    EXPECT_EQ(heard, (std::vector<std::string>{hand_over, "hello {\"a\": 1}", "say nothing"}));
}

TEST_F(InstanceLockTest, NoHolderListeningMeansNoAnswer) {
    const auto dir = folder();
    auto later = open_lock(dir);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->ask_holder("anyone?", 2000ms), std::nullopt) << "nobody listens";
    {
        // The holder lives for this block alone. The same later handle asks before, during and
        // after it, so each call has to find out afresh whether someone listens.
        auto holder = open_lock(dir);
        ASSERT_TRUE(holder && holder->try_take() && holder->listen());
        holder->serve([](const std::string&, const auto& answer) { answer("here"); }, 2000ms);
        EXPECT_EQ(later->ask_holder("anyone?", 2000ms), "here");
    }
    EXPECT_EQ(later->ask_holder("anyone?", 2000ms), std::nullopt) << "the holder is gone";
    // The failed and answered questions leave the handle usable: it can still become the holder
    // once the lock is free.
    EXPECT_TRUE(later->try_take());
}

}  // namespace
}  // namespace kestrun::platform
