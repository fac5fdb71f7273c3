// Children on Windows: started through CreateProcessW with their own environment block,
// folder and handles, waited for, and ended with their whole tree by a job object.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "platform/attached_child.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/windows/system.h"
#include "process_watch.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ends_soon;
using testing::running;
using testing::slurp;

Command command(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

Command helper(std::vector<std::string> steps) {
    return command(testing::fake_program("child_helper").string(), std::move(steps));
}

// The id a helper publishes into `file` once it has started its own child.
ProcessId published_id(const fs::path& file) {
    for (int i = 0; i < 1000 && slurp(file).empty(); ++i) std::this_thread::sleep_for(10ms);
    return std::stoll(slurp(file));
}

class ProcessWindowsTest : public testing::ScratchEnv {};

TEST_F(ProcessWindowsTest, CapturesBothStreamsAndTheExitCode) {
    struct Case {
        std::vector<std::string> steps;
        std::string out, err, described;
    } cases[] = {
        {{"out", "to out", "err", "to err"}, "to out", "to err", "exit code: 0"},
        {{"out", "x", "exit", "3"}, "x", "", "exit code: 3"},
        {{"exit", "-1073741819"}, "", "", "exit code: -1073741819"},  // 0xC0000005, as a crash ends
    };
    for (const auto& c : cases) {
        auto child = spawn(helper(c.steps));
        ASSERT_TRUE(child) << child.error();
        auto captured = child->wait_captured();
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->out, c.out) << c.described;
        EXPECT_EQ(captured->err, c.err) << c.described;
        EXPECT_EQ(captured->status.describe(), c.described);
        EXPECT_EQ(child->pid(), -1) << "waited for";
    }
}

TEST_F(ProcessWindowsTest, StartFailuresCarryTheSystemText) {
    for (const char* program : {"no-such-program-kestrun", ""}) {
        auto child = spawn(command(program));
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error(), windows::error_text(ERROR_FILE_NOT_FOUND)) << program;
    }
    auto in_missing_folder = spawn(command((root / "no" / "such" / "program.exe").string()));
    ASSERT_FALSE(in_missing_folder);
    EXPECT_TRUE(in_missing_folder.error().ends_with("(os error 3)") ||
                in_missing_folder.error().ends_with("(os error 2)"))
        << in_missing_folder.error();
}

TEST_F(ProcessWindowsTest, ChildrenGetOurEnvironmentWithTheirOwnOnTopTheirFolderAndNoInput) {
    set_env("KESTRUN_INHERITED", "ours");
    set_env("KESTRUN_CASE", "ours");
    fs::create_directories(root / "work");
    auto report = helper({"env", "KESTRUN_INHERITED", "env", "KESTRUN_SET", "env", "KESTRUN_CASE", "env",
                          "KESTRUN_UNICODE", "cwd", "drain"});
    report.set_env("KESTRUN_SET", "first").set_env("KESTRUN_SET", "second");
    report.set_env("kestrun_case", "theirs");  // names are one without regard to case
    report.set_env("KESTRUN_UNICODE", "Grüße ✓");
    report.cwd = root / "work";

    auto child = spawn(report);
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();  // "drain" would hang if the input were ours
    ASSERT_TRUE(captured);
    const std::string variables = "ours\nsecond\ntheirs\nGrüße ✓\n";
    ASSERT_TRUE(captured->out.starts_with(variables)) << captured->out;
    auto folder = captured->out.substr(variables.size());
    ASSERT_TRUE(folder.ends_with("\n"));
    folder.pop_back();
    EXPECT_EQ(fs::path(folder), root / "work");
}

TEST_F(ProcessWindowsTest, ArgumentsArriveAsTheWordsGiven) {
    const std::vector<std::string> words{"plain", "with blank", "", "quote\"inside", R"(trailing\)",
                                         R"(back\\"slash)", R"(C:\Program Files\x\)", "tab\there"};
    auto steps = words;
    steps.insert(steps.begin(), "args");
    auto child = spawn(helper(steps));
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    std::string expected;
    for (const auto& w : words) expected += "[" + w + "]\n";
    EXPECT_EQ(captured->out, expected);
}

TEST_F(ProcessWindowsTest, BatchFileArgumentsTheCommandInterpreterWouldExpandAreRefused) {
    testing::write_text(root / "show.cmd", "@echo [%~1] [%~2]\r\n");
    for (const char* arg : {"100%", "%PATH%", "say \"hi\"", "two\nlines"}) {
        auto refused = spawn(command((root / "show.cmd").string(), {arg}));
        ASSERT_FALSE(refused) << arg;
        EXPECT_EQ(refused.error(), windows::error_text(ERROR_BAD_ARGUMENTS)) << arg;
    }
}

TEST_F(ProcessWindowsTest, BatchFileArgumentsKeepTheirMetacharactersInsideQuotes) {
    if (windows::running_under_wine())
        GTEST_SKIP() << "needs Windows' cmd.exe: Wine's splits quoted batch arguments at '&' and '|'";
    testing::write_text(root / "show.cmd", "@echo [%~1] [%~2]\r\n");
    auto shown = spawn(command((root / "show.cmd").string(), {"a & b", "c|d"}));
    ASSERT_TRUE(shown) << shown.error();
    auto captured = shown->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "[a & b] [c|d]\r\n");
}

TEST_F(ProcessWindowsTest, OutputGoesToALogFileOrNowhereWhenAsked) {
    const auto log = root / "child.log";
    for (int run = 0; run < 2; ++run) {
        auto logged = helper({"out", "out\n", "err", "err\n"});
        logged.log_file = log;
        auto child = spawn(logged);
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(child->wait().success());
    }
    EXPECT_EQ(slurp(log), "out\nerr\nout\nerr\n") << "appended, both streams";

    auto quiet = helper({"out", "out\n", "err", "err\n"});
    quiet.out = Stream::Null;
    auto child = spawn(quiet);
    ASSERT_TRUE(child);
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "");
    EXPECT_EQ(captured->err, "err\n");
}

TEST_F(ProcessWindowsTest, WaitForAnswersStillRunningThenTheStatus) {
    const auto go = root / "go";
    auto child = spawn(helper({"await", go.string(), "exit", "7"}));
    ASSERT_TRUE(child) << child.error();
    for (auto limit : {0ms, 20ms}) {
        auto looked = child->wait_for(limit);
        ASSERT_TRUE(looked) << looked.error();
        EXPECT_FALSE(looked->has_value()) << "still running after " << limit.count() << "ms";
    }
    testing::write_text(go, "go");
    auto ended = child->wait_for(60s);  // answers as soon as the child has ended
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 7);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_FALSE(child->wait_for(0ms)) << "nothing left to wait for";
    EXPECT_EQ(child->wait().code, std::nullopt);
}

TEST_F(ProcessWindowsTest, ADeadlineThenAKillEndsTheChildAndItsGrandchild) {
    const auto id_file = root / "grandchild";
    auto child = spawn(helper({"grandchild", id_file.string(), "sleep"}));
    ASSERT_TRUE(child) << child.error();
    const ProcessId grandchild = published_id(id_file);
    const ProcessId pid = child->pid();
    ASSERT_TRUE(running(grandchild));

    EXPECT_FALSE(child->wait_captured(std::chrono::steady_clock::now() + 30ms)) << "gave up at the deadline";
    EXPECT_TRUE(running(pid)) << "and left the child running";
    child->kill_tree();
    EXPECT_EQ(child->pid(), -1);
    EXPECT_FALSE(running(pid));
    EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST_F(ProcessWindowsTest, ADetachedStartOutlivesTheTreeThatStartedIt) {
    const auto id_file = root / "detached";
    auto parent = spawn(helper({"detach", id_file.string(), "sleep"}));
    ASSERT_TRUE(parent) << parent.error();
    const ProcessId detached = published_id(id_file);
    ASSERT_GT(detached, 0);
    parent->kill_tree();
    EXPECT_TRUE(running(detached)) << "the detached child went down with its parent's tree";
    EXPECT_TRUE(kill_process_tree(detached));
    EXPECT_TRUE(ends_soon(detached));
}

TEST_F(ProcessWindowsTest, ChildrenInheritNoHandleOfOursBesidesTheirStandardOnes) {
    // An inheritable pipe of ours: once we close our write end, the read end reports the
    // pipe broken only if no child holds a copy of that write end.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
    windows::UniqueHandle read_end(read);
    std::vector<Child> children;
    for (bool detached : {false, true}) {
        auto command = helper({"sleep"});
        command.detached = detached;
        auto child = spawn(command);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    auto attached = run_attached(testing::fake_program("child_helper"), {"exit", "4"});
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ(attached->code, 4);

    ::CloseHandle(write);
    DWORD available = 0;
    EXPECT_FALSE(::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "a child holds our pipe";
    for (auto& child : children) child.kill_tree();
}

TEST(FindProgram, SearchesSemicolonListsWithTheExecutableExtensions) {
    const fs::path folder = fs::path(KESTRUN_SCRATCH_ROOT) / "find-program";
    fs::create_directories(folder);
    testing::write_text(folder / "tool.exe", "");
    testing::write_text(folder / "script.cmd", "");
    testing::write_text(folder / "notes.txt", "");
    const auto dir = folder.string();
    struct Case {
        std::string program, path;
        std::optional<fs::path> found;
    } cases[] = {
        {"tool", dir, folder / "tool.exe"},
        {"tool.exe", "C:\\no\\such;" + dir, folder / "tool.exe"},
        {"script", "\"" + dir + "\"", folder / "script.cmd"},
        {"tool", ";", std::nullopt},          // empty entries are never the current folder
        {"notes", dir, std::nullopt},         // not an executable extension
        {"sub\\anything", "", fs::path("sub\\anything")},  // a path is taken as it is
    };
    for (const auto& c : cases) EXPECT_EQ(find_program(c.program, c.path), c.found) << c.program << " in " << c.path;
}

TEST(OsErrorText, WordsTheErrnoValuesOfFilesAndSocketsAsWindowsDoes) {
    const struct {
        int error_number;
        DWORD windows_error;
    } cases[] = {{ENOENT, ERROR_FILE_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED}, {ECONNREFUSED, WSAECONNREFUSED}};
    for (const auto& c : cases) {
        EXPECT_EQ(os_error_text(c.error_number), windows::error_text(c.windows_error)) << c.error_number;
        EXPECT_TRUE(os_error_text(c.error_number).ends_with(fmt::format("(os error {})", c.windows_error)));
    }
}

}  // namespace
}  // namespace kestrun::platform
