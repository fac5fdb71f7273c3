// Children on Linux beside process_test.cpp: signals, errno texts, private log files,
// process groups and sessions, inherited descriptors, ":"-separated search paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/attached_child.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

// Fields of /proc/<pid>/stat after the command name: state, parent, group, session.
struct ProcStat {
    char state = '?';
    long parent = 0, group = 0, session = 0;
};

std::optional<ProcStat> proc_stat(ProcessId pid) {
    const auto text = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcStat stat;
    if (!(fields >> stat.state >> stat.parent >> stat.group >> stat.session)) return std::nullopt;
    return stat;
}

Command command(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

Command shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

Command sleeper() { return command(testing::fake_program("fake_panel").string(), {"--sleep"}); }

class ProcessLinuxTest : public testing::ScratchEnv {};

// Only POSIX systems end a process by a signal, which the status names instead of a code.
TEST_F(ProcessLinuxTest, ADeathBySignalReadsAsTheSignal) {
    auto child = spawn(shell("kill -9 $$"));
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->status.describe(), "signal: 9");
    EXPECT_FALSE(captured->status.success());
}

// Linux names a program in a missing folder a missing file (ENOENT); Windows has its own
// "path not found".
TEST_F(ProcessLinuxTest, AProgramInAMissingFolderIsAMissingFile) {
    auto child = spawn(command("/no/such/folder/program"));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

// File modes are POSIX: the log is the owner's alone.
TEST_F(ProcessLinuxTest, TheLogFileIsPrivate) {
    const auto log = root / "child.log";
    auto logged = shell("echo out");
    logged.log_file = log;
    auto child = spawn(logged);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->wait().success());
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The text of waiting for a reaped child is the errno of waitpid (ECHILD).
TEST_F(ProcessLinuxTest, WaitingForAReapedChildIsNoChild) {
    auto child = spawn(shell("exit 0"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait().success());
    auto again = child->wait_for(0ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No child processes (os error 10)");
}

// A child under a memory limit starts by another road (fork, not posix_spawn); the
// tests of how a child starts take both. Under the limit the child is a program of the
// system: one built with AddressSanitizer reserves terabytes of address space at start.
constexpr uint64_t kTestMemoryLimit = uint64_t{512} << 20;
Command limited(Command c) {
    c.memory_limit_bytes = kTestMemoryLimit;
    return c;
}
Command limited_sleeper() { return limited(command("/bin/sleep", {"600"})); }

// Process groups and sessions are POSIX: the group is what kill_tree ends, the session
// what outlives the panel's terminal.
TEST_F(ProcessLinuxTest, EveryChildLeadsItsOwnGroupAndADetachedOneItsOwnSession) {
    for (const bool under_limit : {false, true}) {
        auto in_own_session = under_limit ? limited_sleeper() : sleeper();
        in_own_session.detached = true;
        auto attached = spawn(under_limit ? limited_sleeper() : sleeper());
        auto detached = spawn(in_own_session);
        ASSERT_TRUE(attached && detached);

        auto a = proc_stat(attached->pid());
        auto d = proc_stat(detached->pid());
        ASSERT_TRUE(a && d);
        EXPECT_EQ(a->group, attached->pid()) << under_limit;
        EXPECT_EQ(a->session, ::getsid(0)) << "our session: it ends with the panel's terminal";
        EXPECT_EQ(d->group, detached->pid()) << under_limit;
        EXPECT_EQ(d->session, detached->pid()) << "a session of its own: it outlives the panel";
        attached->kill_tree();
        detached->kill_tree();
    }
}

// The limit is the child's address space, soft and hard, set before its program runs
// (Windows' job limit is in process_windows_test.cpp). A child under it that ends as an
// allocation failure ends a program (abort, fault, the kernel's kill) reads as over the
// limit; any other end, or the same end without a limit, does not.
TEST_F(ProcessLinuxTest, AMemoryLimitBoundsTheChildsAddressSpace) {
    auto child = spawn(limited(shell("grep 'Max address space' /proc/self/limits")));
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    std::istringstream line(captured->out);
    std::string max, address, space, soft, hard;
    line >> max >> address >> space >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(kTestMemoryLimit)) << captured->out;
    EXPECT_EQ(hard, std::to_string(kTestMemoryLimit)) << captured->out;

    struct Case {
        const char* script;
        bool under_limit;
        bool over;
    } cases[] = {
        {"kill -ABRT $$", true, true},  {"kill -SEGV $$", true, true}, {"kill -BUS $$", true, true},
        {"kill -KILL $$", true, true},  {"kill -TERM $$", true, false}, {"exit 3", true, false},
        {"kill -ABRT $$", false, false},
    };
    for (const auto& c : cases) {
        auto ended = spawn(c.under_limit ? limited(shell(c.script)) : shell(c.script));
        ASSERT_TRUE(ended) << ended.error();
        auto status = ended->wait_captured();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status.over_memory_limit, c.over) << c.script << " " << c.under_limit;
    }
}

// A program the system refuses to run answers its reason on both roads.
TEST_F(ProcessLinuxTest, AProgramThatCannotRunAnswersWhy) {
    const auto not_executable = root / "data.txt";
    write_text(not_executable, "plain text");
    fs::permissions(not_executable, fs::perms::owner_all);  // executable, but no program
    for (const bool under_limit : {false, true}) {
        auto cmd = command(not_executable.string());
        if (under_limit) cmd = limited(cmd);
        auto child = spawn(cmd);
        ASSERT_FALSE(child) << under_limit;
        EXPECT_EQ(child.error(), "Exec format error (os error 8)") << under_limit;
    }
}

// The descriptor numbers a process holds, from /proc/<pid>/fd.
std::vector<std::string> open_descriptors(ProcessId pid) {
    std::vector<std::string> fds;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd"))
        fds.push_back(entry.path().filename().string());
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Descriptors of ours opened without close-on-exec (as a library's sockets may be).
struct LeakyDescriptors {
    int file = ::open("/dev/null", O_RDONLY);
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ~LeakyDescriptors() {
        ::close(file);
        ::close(socket);
    }
};

// A POSIX child inherits every descriptor without close-on-exec unless the start closes
// them; Windows' handle list is in process_windows_test.cpp.
TEST_F(ProcessLinuxTest, ChildrenHoldOnlyTheirStandardStreams) {
    LeakyDescriptors leaky;
    ASSERT_GE(leaky.file, 3);
    ASSERT_GE(leaky.socket, 3);
    const std::vector<std::string> standard{"0", "1", "2"};
    struct Case {
        const char* name;
        bool detached;
        bool to_log;
        bool under_limit;
    } cases[] = {{"piped", false, false, false},
                 {"detached to a log", true, true, false},
                 {"detached, piped", true, false, false},
                 {"piped, under a memory limit", false, false, true},
                 {"detached to a log, under a memory limit", true, true, true}};
    for (const auto& c : cases) {
        auto cmd = c.under_limit ? limited_sleeper() : sleeper();
        cmd.detached = c.detached;
        if (c.to_log) cmd.log_file = root / "child.log";
        auto child = spawn(cmd);
        ASSERT_TRUE(child) << child.error();
        // The program's own start-up may hold a file for a moment; inherited ones stay.
        auto held = open_descriptors(child->pid());
        for (int i = 0; i < 200 && held != standard; ++i) {
            std::this_thread::sleep_for(10ms);
            held = open_descriptors(child->pid());
        }
        EXPECT_EQ(held, standard) << c.name;
        child->kill_tree();
    }

    // The attached child (the watchdog's panel) as well: ls, sharing our standard output
    // (pointed at a file meanwhile), lists its own table, in which 3 is the folder it reads.
    const auto listing = root / "attached-fds";
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int out = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, 1);
    ::close(out);
    auto ran = run_attached("/bin/ls", {"/proc/self/fd"});
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    ASSERT_TRUE(ran) << ran.error();
    std::istringstream listed(slurp(listing));
    std::vector<std::string> fds;
    for (std::string fd; listed >> fd;) fds.push_back(fd);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// The watchdog's panel leads a process group of its own (what it leaves behind is found by
// it), yet a signal that ends the watchdog (a terminal's Ctrl-C, a logout) still ends the
// panel: it is passed on, and the watchdog ends by it once the panel has. A signal the
// watchdog was started to ignore (nohup's hang-up) stays ignored.
TEST_F(ProcessLinuxTest, AnAttachedChildLeadsItsOwnGroupAndSharesOurEndingSignals) {
    const auto ids = root / "ids";
    auto ran = run_attached("/bin/sh", {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > '" + ids.string() + "'"});
    ASSERT_TRUE(ran) << ran.error();
    long child = 0, group = 0;
    std::istringstream(slurp(ids)) >> child >> group;
    EXPECT_EQ(group, child) << "the child leads its group";
    EXPECT_EQ(ran->group, child);
    EXPECT_NE(group, static_cast<long>(::getpgrp()));

    const auto panel_file = root / "panel";
    const pid_t watchdog = ::fork();
    ASSERT_GE(watchdog, 0);
    if (watchdog == 0) {
        ::signal(SIGHUP, SIG_IGN);
        auto ended = run_attached(testing::fake_program("child_helper"), {"pid", panel_file.string(), "sleep"});
        // The watchdog ends by the signal it passed on, as it does once its panel ended.
        if (ended && ended->passed_on != 0) end_by_signal(ended->passed_on);
        ::_exit(0);  // not reached
    }
    const ProcessId panel = std::stoll(testing::published(panel_file));
    ::kill(watchdog, SIGHUP);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(testing::running(panel)) << "an ignored hang-up ended the panel";
    ::kill(watchdog, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(watchdog, &status, 0), watchdog);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_FALSE(testing::running(panel)) << "the panel outlived its watchdog";
}

// A quit (a terminal's Ctrl-\, say) is a stop signal as the others: caught, its stop runs, and
// the process ends by it, without the core dump its default would write (the memory holds
// the panel's secrets), also where the user's limits allow core files.
TEST_F(ProcessLinuxTest, AQuitStopsTheProcessByItWithoutACoreDump) {
    const auto stopped = root / "stopped";
    const auto ready = root / "ready";
    Command command;
    command.program = testing::fake_program("child_helper").string();
    command.args = {"stops", stopped.string(), "ready", ready.string(), "sleep"};
    command.cwd = root;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(testing::published(ready), "ready");
    ::kill(static_cast<pid_t>(child->pid()), SIGQUIT);
    EXPECT_EQ(child->wait().signal, SIGQUIT);
    EXPECT_EQ(slurp(stopped), "3") << "the stop did not run";
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
}

// Two stop signals back to back: however soon the second comes, its forcing runs (what
// must be done before the end: the panel's gateway killed), and the process ends by it,
// though the first one's stop never ends. (Two of one kind sent at once may come as one.)
TEST_F(ProcessLinuxTest, ASecondStopSignalForcesTheEndWhateverTheFirstsStopDoes) {
    const std::pair<int, int> pairs[] = {
        {SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGQUIT}, {SIGQUIT, SIGHUP},
    };
    for (const auto& [first, second] : pairs) {
        const auto forced = root / fmt::format("forced-{}-{}", first, second);
        const auto ready = root / fmt::format("ready-{}-{}", first, second);
        Command command;
        command.program = testing::fake_program("child_helper").string();
        command.args = {"hung-stops", forced.string(), "ready", ready.string(), "sleep"};
        command.cwd = root;
        auto child = spawn(command);
        ASSERT_TRUE(child) << child.error();
        ASSERT_EQ(testing::published(ready), "ready");
        ::kill(static_cast<pid_t>(child->pid()), first);
        ::kill(static_cast<pid_t>(child->pid()), second);
        // Both pending at once come in the order of their numbers: either may be the second.
        const int end = child->wait().signal;
        EXPECT_TRUE(end == first || end == second) << end << " after " << first << ", " << second;
        EXPECT_EQ(slurp(forced), std::to_string(end)) << "the forcing did not run: " << first << ", " << second;
    }
}

// What the process started and has not waited for ends with kill_started_children (a
// signal's clean-up, the exit), the programs each child started in its group too, and a
// child whose handle went without a wait; a detached child (the gateway) lives on.
TEST_F(ProcessLinuxTest, StartedChildrenEndWithTheirGroupsDetachedOnesLiveOn) {
    const auto grandchild_file = root / "grandchild";
    auto busy = spawn(shell("sleep 600 & echo $! > '" + grandchild_file.string() + "'; wait"));
    ASSERT_TRUE(busy) << busy.error();
    auto dropped = spawn(sleeper());  // its Child goes without a wait
    ASSERT_TRUE(dropped) << dropped.error();
    const ProcessId dropped_pid = dropped->pid();
    *dropped = Child();
    auto detached_command = sleeper();
    detached_command.detached = true;
    auto detached = spawn(detached_command);
    ASSERT_TRUE(detached) << detached.error();
    const ProcessId grandchild = std::stoll(testing::published(grandchild_file));

    kill_started_children();
    EXPECT_EQ(busy->wait().signal, SIGKILL);
    for (ProcessId pid : {grandchild, dropped_pid}) EXPECT_TRUE(testing::ends_soon(pid)) << "PID " << pid;
    EXPECT_TRUE(testing::running(detached->pid())) << "the detached child was killed";
    detached->kill_tree();
    ::waitpid(static_cast<pid_t>(dropped_pid), nullptr, 0);
}

// Search paths are ":"-separated lists here and a program is any executable file (the
// mode's execute bit); Windows' ";" lists and PATHEXT are in process_windows_test.cpp.
TEST_F(ProcessLinuxTest, EmptySearchPathEntriesAreNeverTheCurrentFolder) {
    write_text(root / "tool", "#!/bin/sh\n");
    fs::permissions(root / "tool", fs::perms::owner_all);
    write_text(root / "plain", "not executable");
    fs::current_path(root);
    EXPECT_FALSE(find_program("tool", ":"));
    EXPECT_EQ(find_program("tool", root.string()), root / "tool");
    EXPECT_EQ(find_program("tool", "/no/such:" + root.string()), root / "tool");
    EXPECT_FALSE(find_program("plain", root.string())) << "only executable files count";
    EXPECT_EQ(find_program("./anything", ""), fs::path("./anything")) << "a name with a slash is taken as it is";
}

}  // namespace
}  // namespace kestrun::platform
