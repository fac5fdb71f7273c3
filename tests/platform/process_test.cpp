#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/attached_child.h"
#include "platform/process.h"
#include "support/test_env.h"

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

// Gone, or a zombie nobody has reaped yet.
bool has_ended(ProcessId pid) {
    auto stat = proc_stat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

bool ends_soon(ProcessId pid) {
    for (int i = 0; i < 200; ++i) {
        if (has_ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

Command command(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

Command shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

Command sleeper() { return command(testing::fake_program("fake_panel").string(), {"--sleep"}); }

class ProcessTest : public testing::ScratchEnv {};

TEST_F(ProcessTest, CapturesBothStreamsAndHowTheChildEnded) {
    struct Case {
        std::string script;
        std::string out, err, described;
        bool success;
    } cases[] = {
        {"printf out; printf err >&2", "out", "err", "exit code: 0", true},
        {"printf 'a\\0b'; exit 3", std::string("a\0b", 3), "", "exit code: 3", false},
        {"kill -9 $$", "", "", "signal: 9", false},
    };
    for (const auto& c : cases) {
        auto child = spawn(shell(c.script));
        ASSERT_TRUE(child) << child.error();
        auto captured = child->wait_captured();
        ASSERT_TRUE(captured) << c.script;
        EXPECT_EQ(captured->out, c.out) << c.script;
        EXPECT_EQ(captured->err, c.err) << c.script;
        EXPECT_EQ(captured->status.describe(), c.described) << c.script;
        EXPECT_EQ(captured->status.success(), c.success) << c.script;
        EXPECT_EQ(child->pid(), -1) << "waited for";
    }
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
    for (const char* program : {"no-such-program-kestrun", "", "/no/such/folder/program"}) {
        auto child = spawn(command(program));
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error(), "No such file or directory (os error 2)") << program;
    }
}

TEST_F(ProcessTest, ChildrenGetOurEnvironmentWithTheirOwnOnTopTheirFolderAndNoInput) {
    setenv("KESTRUN_INHERITED", "ours", 1);
    fs::create_directories(root / "work");
    auto report = shell(R"(printf '%s|%s|%s|' "$KESTRUN_INHERITED" "$KESTRUN_SET" "$HOME"; pwd -P; cat)");
    report.set_env("KESTRUN_SET", "first").set_env("KESTRUN_SET", "second").set_env("HOME", "/elsewhere");
    report.cwd = root / "work";
    EXPECT_EQ(report.env_value("KESTRUN_SET"), "second");
    EXPECT_EQ(report.env_value("KESTRUN_INHERITED"), "ours");
    EXPECT_EQ(report.env_value("KESTRUN_ABSENT"), std::nullopt);

    auto child = spawn(report);
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();  // `cat` would hang if the input were ours
    unsetenv("KESTRUN_INHERITED");
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "ours|second|/elsewhere|" + fs::canonical(root / "work").string() + "\n");
}

TEST_F(ProcessTest, OutputGoesToALogFileOrNowhereWhenAsked) {
    const auto log = root / "child.log";
    for (int run = 0; run < 2; ++run) {
        auto logged = shell("echo out; echo err >&2");
        logged.log_file = log;
        auto child = spawn(logged);
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(child->wait().success());
    }
    EXPECT_EQ(slurp(log), "out\nerr\nout\nerr\n") << "appended, both streams";
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto quiet = shell("echo out; echo err >&2");
    quiet.out = Stream::Null;
    auto child = spawn(quiet);
    ASSERT_TRUE(child);
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "");
    EXPECT_EQ(captured->err, "err\n");
}

TEST_F(ProcessTest, WaitForAnswersStillRunningThenTheStatus) {
    // The child ends when a line arrives through the FIFO; nothing depends on timing.
    const auto fifo = root / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto child = spawn(shell("read line < " + fifo.string() + "; exit 7"));
    ASSERT_TRUE(child) << child.error();

    for (auto limit : {0ms, 20ms}) {
        auto looked = child->wait_for(limit);
        ASSERT_TRUE(looked) << looked.error();
        EXPECT_FALSE(looked->has_value()) << "still running after " << limit.count() << "ms";
        EXPECT_GT(child->pid(), 0);
    }

    const int writer = ::open(fifo.c_str(), O_WRONLY);  // returns once the child reads
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
    auto ended = child->wait_for(30s);  // answers as soon as the child has ended
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 7);
    EXPECT_EQ(child->pid(), -1);

    auto again = child->wait_for(0ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No child processes (os error 10)");
}

TEST_F(ProcessTest, WaitCapturedGivesUpAtItsDeadlineAndLeavesTheChildRunning) {
    auto child = spawn(sleeper());
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->wait_captured(std::chrono::steady_clock::now() + 30ms));
    const auto pid = child->pid();
    EXPECT_FALSE(has_ended(pid));
    child->kill_tree();
    EXPECT_EQ(child->pid(), -1);
    EXPECT_TRUE(has_ended(pid));
}

TEST_F(ProcessTest, KillTreeEndsTheChildAndItsGrandchildren) {
    const auto pid_file = root / "grandchild.pid";
    auto child = spawn(shell("sleep 300 & echo $! > " + pid_file.string() + ".partial; mv " + pid_file.string() +
                             ".partial " + pid_file.string() + "; wait"));
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 500 && slurp(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
    const ProcessId grandchild = std::stoll(slurp(pid_file));
    ASSERT_FALSE(has_ended(grandchild));

    child->kill_tree();
    EXPECT_EQ(child->pid(), -1) << "reaped";
    EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST_F(ProcessTest, EveryChildLeadsItsOwnGroupAndADetachedOneItsOwnSession) {
    auto in_own_session = sleeper();
    in_own_session.detached = true;
    auto attached = spawn(sleeper());
    auto detached = spawn(in_own_session);
    ASSERT_TRUE(attached && detached);

    auto a = proc_stat(attached->pid());
    auto d = proc_stat(detached->pid());
    ASSERT_TRUE(a && d);
    EXPECT_EQ(a->group, attached->pid());
    EXPECT_EQ(a->session, ::getsid(0)) << "our session: it ends with the panel's terminal";
    EXPECT_EQ(d->group, detached->pid());
    EXPECT_EQ(d->session, detached->pid()) << "a session of its own: it outlives the panel";
    attached->kill_tree();
    detached->kill_tree();
}

// A child already waited for has no id left to wait on: waiting again must neither block
// nor take the status of another child of ours.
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

TEST_F(ProcessTest, ChildrenHoldOnlyTheirStandardStreams) {
    LeakyDescriptors leaky;
    ASSERT_GE(leaky.file, 3);
    ASSERT_GE(leaky.socket, 3);
    const std::vector<std::string> standard{"0", "1", "2"};
    struct Case {
        const char* name;
        bool detached;
        bool to_log;
    } cases[] = {{"piped", false, false}, {"detached to a log", true, true}, {"detached, piped", true, false}};
    for (const auto& c : cases) {
        auto cmd = sleeper();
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

TEST_F(ProcessTest, WaitingAgainLeavesOtherChildrenAlone) {
    auto first = spawn(shell("exit 0"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->wait().success());

    auto other = spawn(shell("exit 5"));
    ASSERT_TRUE(other);
    const auto other_pid = other->pid();
    for (int i = 0; i < 500 && !has_ended(other_pid); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(has_ended(other_pid));

    EXPECT_EQ(first->wait().code, std::nullopt);
    EXPECT_EQ(Child().wait().code, std::nullopt);
    EXPECT_EQ(other->wait().code, 5) << "the other child's status is still its own";
}

TEST_F(ProcessTest, EmptySearchPathEntriesAreNeverTheCurrentFolder) {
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
