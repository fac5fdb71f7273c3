// The user's processes on Linux beside proc_scan_test.cpp: paths through links, programs
// replaced on disk, process groups, init.
#include <gtest/gtest.h>

#include "platform/proc_scan.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// Sleeping copies of the fake panel at paths of this test's own scratch folder.
class ProcScanLinuxTest : public testing::ScratchEnv {
protected:
    std::vector<Child> started;

    void TearDown() override {
        for (auto& child : started) child.kill_tree();
        ScratchEnv::TearDown();
    }

    fs::path install(const fs::path& relative) {
        auto where = root / relative;
        fs::create_directories(where.parent_path());
        fs::copy_file(testing::fake_program("fake_panel"), where);
        return where;
    }

    ProcessId sleeper(const fs::path& program) {
        Command command;
        command.program = program.string();
        command.args = {"--sleep"};
        auto child = spawn(command);
        EXPECT_TRUE(child) << child.error();
        started.push_back(std::move(*child));
        return started.back().pid();
    }
};

// /proc names executables with every link resolved; a folder named through a link (as a
// home folder often is) must match too. Wine makes no symbolic links.
TEST_F(ProcScanLinuxTest, PathsNamedThroughALinkMatch) {
    const auto node = install("data/Kestrun/node/bin/node");
    const ProcessId n = sleeper(node);
    fs::create_directory_symlink(root / "data", root / "linked");
    const auto exe = process_executable(n);
    ASSERT_TRUE(exe);
    EXPECT_TRUE(executable_is(root / "linked/Kestrun/node/bin/node")(*exe));
}

// Linux lets a running program's file be removed or replaced (an update does); Windows
// refuses to remove it while it runs.
TEST_F(ProcScanLinuxTest, AProgramReplacedOnDiskStillCounts) {
    const auto panel = install("app/kestrun-panel");
    const ProcessId old = sleeper(panel);
    fs::remove(panel);
    const auto exe = process_executable(old);
    ASSERT_TRUE(exe);
    EXPECT_TRUE(executable_is(panel)(*exe)) << exe->string();
}

// What an attached child leaves is found by its process group: each child here leads one
// of its own. A member that ended and waits to be reaped is no longer listed.
TEST_F(ProcScanLinuxTest, GroupMembersAreFoundAndKilledByTheirGroupOnly) {
    const auto panel = install("app/kestrun-panel");
    const ProcessId a = sleeper(panel);
    const ProcessId b = sleeper(panel);
    EXPECT_EQ(find_group_processes(a), std::vector<ProcessId>{a});
    EXPECT_FALSE(kill_group_process(b, a)) << "b leads a group of its own";
    EXPECT_TRUE(kill_group_process(a, a));
    EXPECT_EQ(find_group_processes(a), std::vector<ProcessId>{}) << "the ended member, not yet reaped, is listed";
    EXPECT_EQ(find_group_processes(b), std::vector<ProcessId>{b});
    EXPECT_EQ(find_group_processes(1), std::vector<ProcessId>{});
}

}  // namespace
}  // namespace kestrun::platform
