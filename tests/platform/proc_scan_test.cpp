#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/proc_scan.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// Sleeping copies of the fake panel at paths of this test's own scratch folder.
class ProcScanTest : public testing::ScratchEnv {
protected:
    std::vector<ProcessId> started;

    void TearDown() override {
        for (ProcessId pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ScratchEnv::TearDown();
    }

    fs::path install(const fs::path& relative) {
        auto where = root / relative;
        fs::create_directories(where.parent_path());
        fs::copy_file(testing::fake_program("fake_panel"), where);
        return where;
    }

    ProcessId sleeper(const fs::path& program) {
        auto child = spawn(Command{.program = program.string(), .args = {"--sleep"}});
        EXPECT_TRUE(child) << child.error();
        const ProcessId pid = child->pid();
        started.push_back(pid);
        *child = Child();
        return pid;
    }

    static bool ended(ProcessId pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid;
    }
};

TEST_F(ProcScanTest, FindsByExactPathOrFolderAndLeavesOutTheExcludedId) {
    const auto panel = install("app/kestrun-panel");
    const auto node = install("data/Kestrun/node/bin/node");
    const auto lookalike = install("data/Kestrun/node-old/bin/node");  // a sibling whose name shares the prefix
    const ProcessId a = sleeper(panel);
    const ProcessId b = sleeper(panel);
    const ProcessId n = sleeper(node);
    const ProcessId l = sleeper(lookalike);

    EXPECT_EQ(find_user_processes(executable_is(panel), -1), (std::vector<ProcessId>{std::min(a, b), std::max(a, b)}));
    EXPECT_EQ(find_user_processes(executable_is(panel), a), std::vector<ProcessId>{b});
    EXPECT_EQ(find_user_processes(executable_inside(root / "data/Kestrun/node"), -1), std::vector<ProcessId>{n});
    EXPECT_EQ(find_user_processes(executable_inside(root / "data/Kestrun/node/"), -1), std::vector<ProcessId>{n});
    EXPECT_EQ(find_user_processes(executable_is(root / "app/kestrun"), -1), std::vector<ProcessId>{});
    // Named through a link, as a home folder often is.
    fs::create_directory_symlink(root / "data", root / "linked");
    EXPECT_EQ(find_user_processes(executable_inside(root / "linked/Kestrun/node"), -1), std::vector<ProcessId>{n});
    EXPECT_EQ(find_user_processes(executable_is(root / "linked/Kestrun/node/bin/node"), -1), std::vector<ProcessId>{n});
    (void)l;
}

TEST_F(ProcScanTest, AProgramReplacedOnDiskStillCounts) {
    const auto panel = install("app/kestrun-panel");
    const ProcessId old = sleeper(panel);
    fs::remove(panel);
    EXPECT_EQ(find_user_processes(executable_is(panel), -1), std::vector<ProcessId>{old});
}

TEST_F(ProcScanTest, KillChecksTheProcessAgainBeforeSignalling) {
    const auto panel = install("app/kestrun-panel");
    const auto other = install("app/other");
    const ProcessId target = sleeper(panel);
    const ProcessId bystander = sleeper(other);

    // The id no longer names a matching process (as after reuse): nothing is sent.
    EXPECT_FALSE(kill_user_process(bystander, executable_is(panel)));
    EXPECT_FALSE(ended(bystander));

    EXPECT_TRUE(kill_user_process(target, executable_is(panel)));
    int status = 0;
    ASSERT_EQ(::waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_FALSE(kill_user_process(1, [](const fs::path&) { return true; }));
}

}  // namespace
}  // namespace kestrun::platform
