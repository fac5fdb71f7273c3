// The user's processes by the program they run, on every system: found by executable,
// checked again before they are ended, told apart by their start, their command lines.
// The processes are sleeping copies of the helper child_helper at paths of the test's own
// scratch folder. Links and replaced programs: proc_scan_linux_test.cpp; paths without
// case: proc_scan_windows_test.cpp.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/ptrace.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/proc_scan.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using testing::running;

class ProcScanTest : public testing::ScratchEnv {
protected:
    std::vector<Child> started;

    void TearDown() override {
        for (auto& child : started) child.kill_tree();
        ScratchEnv::TearDown();
    }

    // A copy of the helper at `relative` (a folder and a program name without extension).
    fs::path install(const std::string& relative) {
        auto where = root / (relative + fs::path(testing::program_file_name("x")).extension().string());
        fs::create_directories(where.parent_path());
        fs::copy_file(testing::fake_program("child_helper"), where);
        return where;
    }

#ifndef _WIN32
    // Waits (10 s at most) until the first thread of `pid` has ended (its state is Z) while
    // the process goes on; whether it did.
    static bool first_thread_ends(ProcessId pid) {
        for (int i = 0; i < 2000; ++i) {
            const auto text = testing::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
            const auto close = text.rfind(')');
            if (close != std::string::npos && text.compare(close, 3, ") Z") == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
#endif

    ProcessId sleeper(const fs::path& program) {
        Command command;
        command.program = program.string();
        command.args = {"sleep"};
        auto child = spawn(command);
        EXPECT_TRUE(child) << child.error();
        started.push_back(std::move(*child));
        return started.back().pid();
    }
};

// The watchdog tells the private runtime's node from any other program by its exact path.
TEST_F(ProcScanTest, AnExecutableMatchesOnlyItsExactPath) {
    const auto panel = install("app/kestrun-panel");
    const auto node = install("data/Kestrun/node/bin/node");
    const auto lookalike = install("data/Kestrun/node-old/bin/node");  // a sibling whose name shares the prefix
    const auto a = process_executable(sleeper(panel));
    const auto n = process_executable(sleeper(node));
    const auto l = process_executable(sleeper(lookalike));
    ASSERT_TRUE(a && n && l);

    EXPECT_TRUE(fs::equivalent(*n, node));
    EXPECT_TRUE(executable_is(panel)(*a));
    EXPECT_TRUE(executable_is(node)(*n));
    EXPECT_FALSE(executable_is(node)(*l));
    EXPECT_FALSE(executable_is(node)(*a));
    EXPECT_FALSE(executable_is(root / "app/kestrun")(*a));
}


TEST_F(ProcScanTest, ARunIsItsIdWithItsStartAndOnlyThatRunIsKilled) {
    const ProcessId pid = sleeper(install("app/kestrun-panel"));
    const auto run = process_run(pid);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->pid, pid);
    EXPECT_EQ(process_run(pid), run) << "the same run asked twice";

    auto earlier = *run;
    earlier.start_ticks -= 1;  // the id as another, earlier process had it
    EXPECT_FALSE(kill_process_run(earlier));
    EXPECT_TRUE(running(pid));

    EXPECT_TRUE(kill_process_run(*run));
    // Ended but not waited for yet (a zombie here): no run any more, as once reaped.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = !process_run(pid);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended) << "an ended process not yet waited for is still a run";
    started.back().wait();
    EXPECT_EQ(process_run(pid), std::nullopt) << "an ended process is no run";
}

#ifndef _WIN32
// A process whose first thread ended while another runs on is still a run, though its
// leader reads as a zombie: it holds its files and ports until its last thread ends.
TEST_F(ProcScanTest, AProcessRunsWhileAnyOfItsThreadsDoes) {
    const auto ready = root / "ready";
    Command command;
    command.program = install("app/kestrun-panel").string();
    command.args = {"ready", ready.string(), "leader-exits"};
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    started.push_back(std::move(*child));
    ASSERT_EQ(testing::published(ready), "ready");
    const ProcessId pid = started.back().pid();
    const bool leader_ended = first_thread_ends(pid);
    ASSERT_TRUE(leader_ended) << "the helper's first thread never ended";
    const auto run = process_run(pid);
    EXPECT_TRUE(run) << "a process with a thread still running is a run";
    EXPECT_FALSE(process_is_over(pid)) << "its other thread runs on: the process is not over";
    ASSERT_TRUE(run && kill_process_run(*run));
    started.back().wait();
    EXPECT_EQ(process_run(pid), std::nullopt);
}

// A process that exited with status 0 is over though one of its threads is still ending
// (held at its end by a tracer here, as a thread slow to end holds the process's files):
// its first thread shows the same 0 as one that ended alone, so the other threads tell.
// It is still a run until that thread has ended.
TEST_F(ProcScanTest, AProcessThatExitedWithZeroIsOverWhileAThreadStillEnds) {
    const auto ready = root / "ready";
    const auto go = root / "go";
    Command command;
    command.program = install("app/kestrun-panel").string();
    command.args = {"thread", "ready", ready.string(), "await", go.string(), "exit", "0"};
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    started.push_back(std::move(*child));
    ASSERT_EQ(testing::published(ready), "ready");
    const auto pid = static_cast<pid_t>(started.back().pid());
    EXPECT_FALSE(process_is_over(pid)) << "a process that runs is not over";

    pid_t held = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const pid_t id = std::stoi(task.path().filename().string());
        if (id == pid) continue;
        if (::ptrace(PTRACE_SEIZE, id, nullptr, PTRACE_O_TRACEEXIT) == 0) {
            held = id;
            break;
        }
        if (errno == EPERM) GTEST_SKIP() << "tracing processes is not allowed here";
    }
    ASSERT_GT(held, 0) << "no thread of the helper but its first could be held";
    testing::write_text(go, "go");
    int status = 0;
    ASSERT_EQ(::waitpid(held, &status, __WALL), held);
    ASSERT_EQ(status >> 16, PTRACE_EVENT_EXIT) << "the held thread stands at its end";
    const bool leader_ended = first_thread_ends(pid);
    const bool over = process_is_over(pid);
    const bool still_a_run = process_run(pid).has_value();
    (void)::ptrace(PTRACE_DETACH, held, nullptr, nullptr);
    ASSERT_TRUE(leader_ended) << "the helper's first thread never ended";
    EXPECT_TRUE(over) << "a process that exited with 0 reads as running on while a thread of it ends";
    EXPECT_TRUE(still_a_run) << "a process is a run until its last thread has ended";
    EXPECT_EQ(started.back().wait().code, 0);
    EXPECT_TRUE(process_is_over(pid));
}
#endif

TEST_F(ProcScanTest, CommandLinesComeBackAsTheWordsStarted) {
    const auto program = install("app/kestrun-panel");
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
    ASSERT_EQ(testing::published(ready), "ready");

    auto read = process_command_line(started.back().pid());
    if (!read && testing::running_under_wine())
        GTEST_SKIP() << "Wine answers neither ProcessCommandLineInformation nor a readable parameter block";
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, words);
}

}  // namespace
}  // namespace kestrun::platform
