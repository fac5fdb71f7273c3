// Children on Windows beside process_test.cpp: 32-bit exit codes, "path not found",
// variable names without case, batch files through cmd.exe, the handle list, a capture
// that ends with the child, ";"-separated search paths with PATHEXT, and errno values
// worded as Windows errors.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include "platform/attached_child.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/windows/system.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::slurp;

Command command(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

Command helper(std::vector<std::string> steps) { return testing::helper_command("child_helper", std::move(steps)); }

class ProcessWindowsTest : public testing::ScratchEnv {};

// A Windows exit code has 32 bits (a crash ends with its NTSTATUS); a POSIX one has 8.
TEST_F(ProcessWindowsTest, ACrashsExitCodeIsKeptWhole) {
    auto child = spawn(helper({"exit", "-1073741819"}));  // 0xC0000005, as a crash ends
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->status.describe(), "exit code: -1073741819");
    EXPECT_FALSE(captured->status.success());
}

// Windows tells a missing folder ("path not found", 3) from a missing file (2).
TEST_F(ProcessWindowsTest, AProgramInAMissingFolderIsNotFound) {
    auto in_missing_folder = spawn(command((root / "no" / "such" / "program.exe").string()));
    ASSERT_FALSE(in_missing_folder);
    EXPECT_TRUE(in_missing_folder.error().ends_with("(os error 3)") ||
                in_missing_folder.error().ends_with("(os error 2)"))
        << in_missing_folder.error();
}

// Windows' environment names are one without regard to case, by the system's own case
// mapping (not the C library's locale, which leaves "\u00e4" apart from "\u00c4"); POSIX
// names are not.
TEST_F(ProcessWindowsTest, AVariableSetForTheChildReplacesOursWhateverItsCase) {
    struct Case {
        const char* ours;
        const char* theirs;
    };
    for (const auto& [ours, theirs] : {Case{"KESTRUN_CASE", "kestrun_case"},
                                       Case{"KESTRUN_\u00c4RGER", "kestrun_\u00e4rger"}}) {
        set_env(ours, "ours");
        auto report = helper({"env", ours});
        report.set_env(theirs, "theirs");
        auto child = spawn(report);
        ASSERT_TRUE(child) << child.error();
        auto captured = child->wait_captured();
        set_env(ours, "");
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->out, "theirs\n") << ours;
    }
}

// Batch files run through cmd.exe, which Linux does not have.
TEST_F(ProcessWindowsTest, BatchFileArgumentsTheCommandInterpreterWouldExpandAreRefused) {
    testing::write_text(root / "show.cmd", "@echo [%~1] [%~2]\r\n");
    for (const char* arg : {"100%", "%PATH%", "say \"hi\"", "two\nlines"}) {
        auto refused = spawn(command((root / "show.cmd").string(), {arg}));
        ASSERT_FALSE(refused) << arg;
        EXPECT_EQ(refused.error(), windows::error_text(ERROR_BAD_ARGUMENTS)) << arg;
    }
}

// Batch files and their quoting are cmd.exe's, which Linux does not have.
TEST_F(ProcessWindowsTest, BatchFileArgumentsKeepTheirMetacharactersInsideQuotes) {
    if (testing::running_under_wine())
        GTEST_SKIP() << "needs Windows' cmd.exe: Wine's splits quoted batch arguments at '&' and '|'";
    testing::write_text(root / "show.cmd", "@echo [%~1] [%~2]\r\n");
    auto shown = spawn(command((root / "show.cmd").string(), {"a & b", "c|d"}));
    ASSERT_TRUE(shown) << shown.error();
    auto captured = shown->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "[a & b] [c|d]\r\n");
}

// Handles are inherited through the start's handle list; Linux's descriptors are in
// process_linux_test.cpp.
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
    EXPECT_EQ(attached->status.code, 4);

    ::CloseHandle(write);
    DWORD available = 0;
    EXPECT_FALSE(::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "a child holds our pipe";
    for (auto& child : children) child.kill_tree();
}

// A process the child leaves behind with its output (a program it started in the
// background; under Wine, a service started on its behalf) does not hold up the capture:
// it ends with the child, with all the child wrote.
TEST_F(ProcessWindowsTest, ACaptureEndsWithTheChildWhateverKeepsItsOutputOpen) {
    const auto id_file = root / "holder";
    auto child = spawn(helper({"out", "before ", "holder", id_file.string(), "out", "after", "exit", "3"}));
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured(std::chrono::steady_clock::now() + 60s);
    const ProcessId holder = std::stoll(testing::published(id_file));
    EXPECT_TRUE(testing::running(holder));
    EXPECT_TRUE(kill_process_tree(holder));
    ASSERT_TRUE(captured) << "the capture waited for the process holding the child's output";
    EXPECT_EQ(captured->out, "before after");
    EXPECT_EQ(captured->status.code, 3);
}

// The watchdog's panel runs in a job that ends it when the watchdog ends, however the
// watchdog ends (Linux leaves the panel in the watchdog's process group instead).
TEST_F(ProcessWindowsTest, AnAttachedChildEndsWithTheProcessThatStartedIt) {
    const auto id_file = root / "attached";
    // The helper runs `child_helper pid FILE sleep` attached, then sleeps.
    auto starter = spawn(helper({"grandchild", id_file.string(), "sleep"}));
    ASSERT_TRUE(starter) << starter.error();
    const ProcessId attached = std::stoll(testing::published(id_file));
    ASSERT_TRUE(testing::running(attached));

    // The starter alone is ended (not its tree: the job we started it in stays open).
    windows::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(starter->pid())));
    ASSERT_TRUE(process);
    ASSERT_TRUE(::TerminateProcess(process.get(), 1));
    EXPECT_TRUE(testing::ends_soon(attached)) << "attached child " << attached << " outlived its starter";
    starter->kill_tree();
}

// Search paths are ";"-separated here, with the extensions of PATHEXT.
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

// The portable callers' errno values stand for Windows errors and read as Windows words them.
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
