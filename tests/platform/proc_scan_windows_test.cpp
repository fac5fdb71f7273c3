// The user's processes on Windows through a Toolhelp snapshot: found by executable,
// checked again before they are ended, and told apart by their start.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/port_owners.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "platform/windows/system.h"
#include "process_watch.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ends_soon;
using testing::running;

// Sleeping copies of the helper at paths of this test's own scratch folder.
class ProcScanWindowsTest : public testing::ScratchEnv {
protected:
    std::vector<Child> started;

    void TearDown() override {
        for (auto& child : started) child.kill_tree();
        ScratchEnv::TearDown();
    }

    fs::path install(const fs::path& relative) {
        auto where = root / relative;
        fs::create_directories(where.parent_path());
        fs::copy_file(testing::fake_program("child_helper"), where);
        return where;
    }

    ProcessId sleeper(const fs::path& program, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "sleep");
        Command command;
        command.program = program.string();
        command.args = std::move(args);
        auto child = spawn(command);
        EXPECT_TRUE(child) << child.error();
        started.push_back(std::move(*child));
        return started.back().pid();
    }
};

TEST_F(ProcScanWindowsTest, FindsByExactPathOrFolderWithoutRegardToCaseAndLeavesOutTheExcludedId) {
    const auto panel = install("app/kestrun-panel.exe");
    const auto node = install("data/Kestrun/node/node.exe");
    const auto lookalike = install("data/Kestrun/node-old/node.exe");  // a sibling sharing the prefix
    const ProcessId a = sleeper(panel);
    const ProcessId b = sleeper(panel);
    const ProcessId n = sleeper(node);
    sleeper(lookalike);

    const std::vector<ProcessId> both{std::min(a, b), std::max(a, b)};
    EXPECT_EQ(find_user_processes(executable_is(panel), -1), both);
    EXPECT_EQ(find_user_processes(executable_is(root / "APP" / "Kestrun-Panel.EXE"), -1), both);
    EXPECT_EQ(find_user_processes(executable_is(panel), a), std::vector<ProcessId>{b});
    EXPECT_EQ(find_user_processes(executable_inside(root / "data/Kestrun/node"), -1), std::vector<ProcessId>{n});
    EXPECT_EQ(find_user_processes(executable_inside(root / "data\\Kestrun\\node\\"), -1), std::vector<ProcessId>{n});
    EXPECT_EQ(find_user_processes(executable_is(root / "app/kestrun.exe"), -1), std::vector<ProcessId>{});
    EXPECT_EQ(process_executable(n).transform([&](const fs::path& p) { return fs::equivalent(p, node); }), true);
}

TEST_F(ProcScanWindowsTest, KillChecksTheProcessAgainBeforeEndingIt) {
    const auto panel = install("app/kestrun-panel.exe");
    const auto other = install("app/other.exe");
    const ProcessId target = sleeper(panel);
    const ProcessId bystander = sleeper(other);

    EXPECT_FALSE(kill_user_process(bystander, executable_is(panel)));
    EXPECT_TRUE(running(bystander));
    EXPECT_TRUE(kill_user_process(target, executable_is(panel)));
    EXPECT_FALSE(running(target)) << "the kill waits for the end";
    EXPECT_FALSE(kill_user_process(current_process_id(), [](const fs::path&) { return true; }));
}

TEST_F(ProcScanWindowsTest, ARunIsItsIdWithItsStartAndOnlyThatRunIsKilled) {
    const ProcessId pid = sleeper(install("app/kestrun-panel.exe"));
    const auto run = process_run(pid);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->pid, pid);
    EXPECT_EQ(process_run(pid), run) << "the same run asked twice";

    auto earlier = *run;
    earlier.start_ticks -= 1;  // the id as another, earlier process had it
    EXPECT_FALSE(kill_process_run(earlier));
    EXPECT_TRUE(running(pid));

    EXPECT_TRUE(kill_process_run(*run));
    started.back().wait();
    EXPECT_EQ(process_run(pid), std::nullopt) << "an ended process is no run";
}

TEST_F(ProcScanWindowsTest, CommandLinesComeBackAsTheWordsStarted) {
    const auto program = install("app/kestrun-panel.exe");
    const auto ready = root / "ready";
    // The helper writes the file once past its start-up (Wine knows a command line only
    // from then on), then sleeps; the words after "sleep" are never read.
    const std::vector<std::string> words{program.string(), "ready", ready.string(), "sleep", "gateway", "run",
                                         "C:\\Program Files\\x y", "say \"hi\"", ""};
    Command command;
    command.program = program.string();
    command.args.assign(words.begin() + 1, words.end());
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    started.push_back(std::move(*child));
    for (int i = 0; i < 1000 && testing::slurp(ready).empty(); ++i) std::this_thread::sleep_for(10ms);

    auto read = process_command_line(started.back().pid());
    if (!read && windows::running_under_wine())
        GTEST_SKIP() << "Wine answers neither ProcessCommandLineInformation nor a readable parameter block";
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, words);
}

}  // namespace
}  // namespace kestrun::platform
