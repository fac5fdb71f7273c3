// The user's processes on Windows beside proc_scan_test.cpp: paths compared without case
// and with either separator.
#include <gtest/gtest.h>

#include "platform/proc_scan.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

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

    ProcessId sleeper(const fs::path& program) {
        Command command;
        command.program = program.string();
        command.args = {"sleep"};
        // Wine under load now and then fails a start with an internal error; a second try
        // starts it. A start that still fails is the test's failure, not a crash.
        auto child = spawn(command);
        if (!child) child = spawn(command);
        if (!child) {
            ADD_FAILURE() << child.error();
            return 0;
        }
        started.push_back(std::move(*child));
        return started.back().pid();
    }
};

// Windows paths are one without regard to case and take the backslash as a separator; Linux paths
// are case-sensitive and a backslash is part of a name.
TEST_F(ProcScanWindowsTest, PathsMatchWithoutRegardToCaseOrSeparator) {
    const auto panel = install("app/kestrun-panel.exe");
    const auto node = install("data/Kestrun/node/node.exe");
    const auto a = process_executable(sleeper(panel));
    const auto n = process_executable(sleeper(node));
    ASSERT_TRUE(a && n);
    EXPECT_TRUE(executable_is(root / "APP" / "Kestrun-Panel.EXE")(*a));
    EXPECT_TRUE(executable_is(root / "data\\Kestrun\\node\\node.exe")(*n));
    EXPECT_FALSE(executable_is(root / "data\\Kestrun\\node\\node.exe")(*a));
}

}  // namespace
}  // namespace kestrun::platform
