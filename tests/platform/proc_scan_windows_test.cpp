// The user's processes on Windows beside proc_scan_test.cpp: paths compared without case,
// and this process never ended.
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
        auto child = spawn(command);
        EXPECT_TRUE(child) << child.error();
        started.push_back(std::move(*child));
        return started.back().pid();
    }
};

// Windows paths are one without regard to case and take the backslash as a separator; Linux paths
// are case-sensitive and a backslash is part of a name.
TEST_F(ProcScanWindowsTest, PathsMatchWithoutRegardToCaseOrSeparator) {
    const auto panel = install("app/kestrun-panel.exe");
    const auto node = install("data/Kestrun/node/node.exe");
    const ProcessId a = sleeper(panel);
    const ProcessId b = sleeper(panel);
    const ProcessId n = sleeper(node);
    EXPECT_EQ(find_user_processes(executable_is(root / "APP" / "Kestrun-Panel.EXE"), -1),
              (std::vector<ProcessId>{std::min(a, b), std::max(a, b)}));
    EXPECT_EQ(find_user_processes(executable_inside(root / "data\\Kestrun\\node\\"), -1), std::vector<ProcessId>{n});
}

// Windows refuses to end this process by id; Linux refuses init.
TEST(KillUserProcess, NeverThisProcess) {
    EXPECT_FALSE(kill_user_process(current_process_id(), [](const fs::path&) { return true; }));
}

}  // namespace
}  // namespace kestrun::platform
