// The panel runs the areas' start tasks when it starts, before any page asks for anything:
// a removal of an employee and a memory restore that a kill cut short are finished and
// swept by the built panel itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/outcome.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_text;

// A bound for what the started panel does by itself, never a wait.
constexpr std::chrono::seconds kStartBound{60};

class PanelStartTest : public testing::ScratchEnv {};

// A process id that no process has any more: a child that has ended and been reaped.
pid_t ended_process() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(PanelStartTest, TheStartFinishesAnEmployeeRemovalAndSweepsARestoresLeftovers) {
    const auto state = home() / ".drumvale";
    write_text(state / "employees.json",
               R"([{"device_id": "d1", "agent_id": "keep", "name": "K", "specialty": "s"}, )"
               R"({"device_id": "d2", "agent_id": "gone", "name": "G", "specialty": "s"}])");
    write_text(state / "drumvale.json", R"({"agents": {"list": [{"id": "main"}, {"id": "keep"}, {"id": "gone"}]}})");
    write_text(state / "agents/keep/workspace/SOUL.md", "# keep");
    write_text(state / "agents/gone/workspace/SOUL.md", "# gone");
    write_text(state / "employees-removing.json", R"(["gone"])");
    const auto litter = state / "workspace/memory" / (".n.md.tmp-" + std::to_string(ended_process()) + "-AbC123");
    write_text(litter, "half a note");

    platform::Command command;
    command.program = KESTRUN_PANEL_EXE;
    command.args = {"--run", "--serve-ui"};
    auto panel = platform::spawn(command);
    ASSERT_TRUE(panel) << panel.error();
    const auto finished = [&] {
        return !fs::exists(state / "employees-removing.json") && !fs::exists(state / "agents/gone") &&
               !fs::exists(litter);
    };
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    panel->kill_tree();
    (void)panel->wait_captured(std::chrono::steady_clock::now() + kStartBound);

    EXPECT_TRUE(finished());
    EXPECT_EQ(slurp(state / "employees.json"),
              "[\n  {\n    \"device_id\": \"d1\",\n    \"agent_id\": \"keep\",\n    \"name\": \"K\",\n"
              "    \"specialty\": \"s\"\n  }\n]");
    EXPECT_EQ(json::parse(slurp(state / "drumvale.json"))["agents"]["list"],
              json::parse(R"([{"id": "main"}, {"id": "keep"}])"));
    EXPECT_EQ(slurp(state / "agents/keep/workspace/SOUL.md"), "# keep");
}

}  // namespace
}  // namespace kestrun::host
