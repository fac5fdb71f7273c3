#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <regex>
#include <fmt/format.h>

#include "install/paths.h"
#include "platform/process.h"
#include "shell/crash_session.h"
#include "shell/process_roles.h"
#include "shell/watchdog.h"
#include "support/keyring_env.h"

namespace kestrun::shell {
namespace {

fs::path private_runtime_dir() { return install::bundled_node_exe().parent_path().parent_path(); }

using namespace std::chrono_literals;
using platform::ExitStatus;
using testing::slurp;
using testing::write_text;

ExitStatus exited_with(int code) { return ExitStatus{.code = code, .signal = 0}; }
ExitStatus killed_by(int signal) { return ExitStatus{.code = std::nullopt, .signal = signal}; }

TEST(ProcessRoles, RunSwitchMustBeExactAndMayStandAnywhere) {
    struct Case {
        std::vector<std::string> argv;
        bool panel;
    } cases[] = {
        {{"/opt/kestrun-panel"}, false},
        {{"/opt/kestrun-panel", "--run"}, true},
        {{"/opt/kestrun-panel", "x", "--run"}, true},
        {{"--run"}, true},  // the program path counts too
        {{"/opt/kestrun-panel", "--RUN"}, false},
        {{"/opt/kestrun-panel", "--run=1"}, false},
        {{"/opt/kestrun-panel", "-run", " --run"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_panel_role(c.argv), c.panel) << debug_list(c.argv);

    EXPECT_EQ(forwarded_panel_args({"x", "--run", "y", "--run"}), (std::vector<std::string>{"x", "y"}));
}

TEST(ProcessRoles, EntryPicksTheRoleAndLogsIt) {
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> panel_runs;
    std::vector<std::pair<fs::path, std::vector<std::string>>> watchdog_runs;
    Result<fs::path> exe = fs::path("/opt/Kestrun Panel/kestrun-panel");
    EntryHooks hooks;
    hooks.pid = 77;
    hooks.log = [&](std::string_view l) { lines.emplace_back(l); };
    hooks.executable_path = [&] { return exe; };
    hooks.run_panel = [&](const std::vector<std::string>& args) {
        panel_runs.push_back(args);
        return 3;
    };
    hooks.run_watchdog = [&](const fs::path& p, const std::vector<std::string>& args) { watchdog_runs.emplace_back(p, args); };

    EXPECT_EQ(run_entry({"/opt/kestrun-panel", "a b", "--run"}, hooks), 3);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(main() started, pid=77, args=["/opt/kestrun-panel", "a b", "--run"], has_run=true)",
                         "Running Panel (--run mode)",
                         "run_panel() returned, pid=77",
                     }));
    EXPECT_EQ(panel_runs, (std::vector<std::vector<std::string>>{{"a b", "--run"}}));
    EXPECT_TRUE(watchdog_runs.empty());

    lines.clear();
    panel_runs.clear();
    EXPECT_EQ(run_entry({"/opt/kestrun-panel", "x"}, hooks), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(main() started, pid=77, args=["/opt/kestrun-panel", "x"], has_run=false)",
                         "Entering watchdog mode, pid=77",
                     }));
    ASSERT_EQ(watchdog_runs.size(), 1u);
    EXPECT_EQ(watchdog_runs[0].first, *exe);
    EXPECT_EQ(watchdog_runs[0].second, std::vector<std::string>{"x"});
    EXPECT_TRUE(panel_runs.empty());

    // Without its own path the watchdog runs the panel in its own process, unsupervised.
    lines.clear();
    watchdog_runs.clear();
    exe = fail("No such file or directory (os error 2)");
    run_entry({"/opt/kestrun-panel", "x"}, hooks);
    EXPECT_EQ(lines.back(), "Failed to get exe path: No such file or directory (os error 2)");
    EXPECT_EQ(panel_runs, (std::vector<std::vector<std::string>>{{"x"}}));
    EXPECT_TRUE(watchdog_runs.empty());
}

TEST(WatchdogTexts, LineStatusAndArgumentForms) {
    EXPECT_EQ(format_watchdog_line(std::chrono::system_clock::time_point(1700000123s), "hello"), "[1700000123] hello\n");
    EXPECT_EQ(format_watchdog_line(std::chrono::system_clock::time_point(-5s), "early"), "[0] early\n");

    EXPECT_EQ(exit_status_text(exited_with(1)), "exit code: 1");
    EXPECT_EQ(exit_status_text(exited_with(255)), "exit code: 255");
    EXPECT_EQ(exit_status_text(killed_by(SIGKILL)), "signal: 9");
    EXPECT_EQ(exit_code_text(static_cast<int32_t>(0xC0000005u)), "exit code: 0xc0000005");

    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"a b", "say \"hi\"", "back\\slash", "line\nbreak"}),
              R"(["a b", "say \"hi\"", "back\\slash", "line\nbreak"])");
}

// Drives the loop with scripted outcomes: no processes, no pause.
class ScriptedWatchdog : public testing::ScratchEnv {
protected:
    std::deque<Result<ExitStatus>> outcomes;
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> child_args;
    std::vector<std::chrono::milliseconds> pauses;
    int forgotten = 0;

    WatchdogHooks hooks() {
        WatchdogHooks h;
        h.own_pid = 4242;
        h.log = [this](std::string_view l) { lines.emplace_back(l); };
        // A program that no process runs: the clean-up finds nothing.
        h.executable_path = [this]() -> Result<fs::path> { return root / "bin/kestrun-panel"; };
        h.private_runtime_dir = private_runtime_dir();
        h.run_child = [this](const fs::path&, const std::vector<std::string>& args) {
            child_args.push_back(args);
            auto next = outcomes.front();
            outcomes.pop_front();
            return next;
        };
        h.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        h.forget_crash_session = [this] { ++forgotten; };
        return h;
    }

    size_t count(std::string_view prefix) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
};

TEST_F(ScriptedWatchdog, NormalFirstRunEndsAtOnce) {
    outcomes = {exited_with(0)};
    run_watchdog(root / "bin/kestrun-panel", {"x", "--run", "y"}, hooks());
    EXPECT_EQ(child_args, (std::vector<std::vector<std::string>>{{"--run", "x", "y"}}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Starting Panel (attempt 1)",
                         "Spawning: " + (root / "bin/kestrun-panel").string() + R"( --run ["x", "y"])",
                         "Child exited, status: exit code: 0",
                         "Panel exited normally (code 0), watchdog exiting",
                     }));
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(forgotten, 0);
}

TEST_F(ScriptedWatchdog, FiveCrashesGiveUpAndForgetTheSession) {
    outcomes = {exited_with(1), killed_by(SIGSEGV), exited_with(2), exited_with(1), killed_by(SIGKILL)};
    run_watchdog(root / "bin/kestrun-panel", {}, hooks());
    EXPECT_EQ(child_args.size(), 5u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, 5000ms));
    EXPECT_EQ(count("Killing residual 'kestrun-panel' processes (my pid=4242)"), 4u);
    EXPECT_EQ(count("Restarting in 5 seconds..."), 4u);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(count(fmt::format("Starting Panel (attempt {})", n)), 1u);
    EXPECT_EQ(count("Panel crashed (exit: exit code: 1), crash count: 1/5"), 1u);
    EXPECT_EQ(count("Panel crashed (exit: signal: 11), crash count: 2/5"), 1u);
    EXPECT_EQ(count("Panel crashed (exit: signal: 9), crash count: 5/5"), 1u);
    EXPECT_EQ(lines.back(), "Max crashes reached, giving up");
    EXPECT_EQ(forgotten, 1);

    // The clean-up and the pause come between the attempt line and the spawn of a rerun.
    auto second = std::find(lines.begin(), lines.end(), "Starting Panel (attempt 2)");
    ASSERT_NE(second, lines.end());
    EXPECT_EQ(*(second + 1), "Killing residual 'kestrun-panel' processes (my pid=4242)");
    EXPECT_EQ(*(second + 2), "Restarting in 5 seconds...");
    EXPECT_TRUE((second + 3)->starts_with("Spawning: "));
}

TEST_F(ScriptedWatchdog, SpawnFailuresCountAsRuns) {
    outcomes = {fail("No such file or directory (os error 2)"), exited_with(1), exited_with(0)};
    run_watchdog(root / "bin/kestrun-panel", {}, hooks());
    EXPECT_EQ(count("Child exited, status: error: No such file or directory (os error 2)"), 1u);
    EXPECT_EQ(count("Failed to spawn Panel: No such file or directory (os error 2)"), 1u);
    EXPECT_EQ(count("Panel crashed (exit: exit code: 1), crash count: 2/5"), 1u);
    EXPECT_EQ(lines.back(), "Panel exited normally (code 0), watchdog exiting");
    EXPECT_EQ(pauses.size(), 2u);

    lines.clear();
    outcomes = std::deque<Result<ExitStatus>>(5, fail("Permission denied (os error 13)"));
    run_watchdog(root / "bin/kestrun-panel", {}, hooks());
    EXPECT_EQ(count("Failed to spawn Panel: "), 5u);
    EXPECT_EQ(lines.back(), "Max spawn failures reached, giving up");
    EXPECT_EQ(forgotten, 0) << "the credential stays after spawn failures";
}

TEST_F(ScriptedWatchdog, UnknownOwnPathSkipsOnlyThePanelCleanUp) {
    outcomes = {exited_with(1), exited_with(0)};
    auto h = hooks();
    h.executable_path = []() -> Result<fs::path> { return fail("gone"); };
    run_watchdog(root / "bin/kestrun-panel", {}, h);
    EXPECT_EQ(count("Killing residual '"), 0u);
    EXPECT_EQ(count("Restarting in 5 seconds..."), 1u);
    EXPECT_EQ(child_args.size(), 2u);
}

// Runs a real child: a copy of the fake panel under the scratch folder, so that the
// clean-up, which kills every process of that path, never reaches another test's.
class RealWatchdog : public testing::ScratchEnv {
protected:
    fs::path panel;
    std::vector<std::string> lines;
    std::vector<pid_t> started;

    void SetUp() override {
        ScratchEnv::SetUp();
        panel = root / "Kestrun Panel" / "kestrun-panel";
        install_fake(panel);
        setenv("FAKE_PANEL_RECORD", (root / "record.jsonl").c_str(), 1);
        setenv("FAKE_PANEL_PLAN", (root / "plan.txt").c_str(), 1);
    }
    void TearDown() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ScratchEnv::TearDown();
    }

    static void install_fake(const fs::path& where) {
        fs::create_directories(where.parent_path());
        fs::copy_file(testing::fake_program("fake_panel"), where, fs::copy_options::overwrite_existing);
    }

    pid_t start_sleeper(const fs::path& program) {
        auto child = platform::spawn(platform::Command{.program = program.string(), .args = {"--sleep"}});
        EXPECT_TRUE(child) << child.error();
        // Keep the process running after the Child handle goes: we reap it ourselves.
        pid_t pid = child->pid();
        started.push_back(pid);
        *child = platform::Child();
        return pid;
    }

    static bool reaped(pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid;
    }

    WatchdogHooks hooks() {
        auto h = WatchdogHooks::system([] { (void)clear_crash_session(); }, private_runtime_dir());
        h.log = [this](std::string_view l) { lines.emplace_back(l); };
        h.executable_path = [this]() -> Result<fs::path> { return panel; };
        h.pause = [](std::chrono::milliseconds) {};
        return h;
    }

    std::vector<json> records() const {
        std::vector<json> out;
        std::ifstream in(root / "record.jsonl");
        std::string line;
        while (std::getline(in, line)) out.push_back(json::parse(line));
        return out;
    }
};

TEST_F(RealWatchdog, ForwardsArgumentsAndTreatsASignalAsACrash) {
    write_text(root / "plan.txt", "signal 9\nexit 0\n");
    auto h = hooks();
    h.forget_crash_session = [] { ADD_FAILURE() << "no give-up after two runs"; };
    run_watchdog(panel, {"x", "y"}, h);
    ASSERT_EQ(records().size(), 2u);
    for (const auto& r : records()) EXPECT_EQ(r, json({"--run", "x", "y"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Panel crashed (exit: signal: 9), crash count: 1/5"), lines.end());
    EXPECT_EQ(lines.back(), "Panel exited normally (code 0), watchdog exiting");
}

TEST_F(RealWatchdog, RerunKillsResidualPanelsAndRuntimeProcessesButSparesItself) {
    write_text(root / "plan.txt", "exit 3\nexit 0\n");
    const fs::path node = install::bundled_node_exe();
    ASSERT_TRUE(node.string().starts_with(root.string()));
    install_fake(node);
    const fs::path outside = root / "elsewhere" / "node";  // same program, not the runtime's
    install_fake(outside);

    const pid_t watchdog_self = start_sleeper(panel);  // stands for the watchdog itself
    const pid_t residual = start_sleeper(panel);
    const pid_t runtime = start_sleeper(node);
    const pid_t unrelated = start_sleeper(outside);

    auto h = hooks();
    h.own_pid = watchdog_self;
    bool cleaned_before_pause = false;
    h.pause = [&](std::chrono::milliseconds) { cleaned_before_pause = reaped(residual) && reaped(runtime); };
    h.forget_crash_session = [] { ADD_FAILURE() << "no give-up after two runs"; };
    run_watchdog(panel, {}, h);

    EXPECT_TRUE(cleaned_before_pause);
    EXPECT_FALSE(reaped(watchdog_self));
    EXPECT_FALSE(reaped(unrelated));
    std::vector<std::string> expected{
        "Starting Panel (attempt 2)",
        fmt::format("Killing residual 'kestrun-panel' processes (my pid={})", watchdog_self),
        fmt::format("Killing residual Panel PID {}", residual),
        fmt::format("Killing residual node PID {}", runtime),
        "Restarting in 5 seconds...",
    };
    auto at = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::vector<std::string>(at, at + expected.size()), expected);
    EXPECT_EQ(lines.back(), "Panel exited normally (code 0), watchdog exiting");
}

TEST_F(RealWatchdog, MissingProgramIsASpawnFailure) {
    auto h = hooks();
    h.forget_crash_session = [] { ADD_FAILURE() << "spawn failures keep the credential"; };
    run_watchdog(root / "no-such-panel", {}, h);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to spawn Panel: No such file or directory (os error 2)"), 5);
    EXPECT_EQ(lines.back(), "Max spawn failures reached, giving up");
}

TEST_F(RealWatchdog, WritesTheWatchdogLogInThePrivateTemporaryFolder) {
    watchdog_log("one");
    watchdog_log("two");
    const auto text = slurp(panel_temp() / "kestrun-watchdog.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] one\n\[\d+\] two\n)"))) << text;
}

class WatchdogWithKeyring : public testing::KeyringEnv {};

TEST_F(WatchdogWithKeyring, GivingUpAfterTheFifthCrashDeletesTheCrashSession) {
    const fs::path panel = root / "bin" / "kestrun-panel";
    fs::create_directories(panel.parent_path());
    fs::copy_file(testing::fake_program("fake_panel"), panel);
    write_text(root / "plan.txt", "exit 1\n");
    setenv("FAKE_PANEL_PLAN", (root / "plan.txt").c_str(), 1);
    setenv("FAKE_PANEL_RECORD", (root / "record.jsonl").c_str(), 1);
    ASSERT_TRUE(save_crash_session("00ff00ff"));

    auto h = WatchdogHooks::system([] { (void)clear_crash_session(); }, private_runtime_dir());
    std::vector<std::string> lines;
    h.log = [&](std::string_view l) { lines.emplace_back(l); };
    h.executable_path = [&]() -> Result<fs::path> { return panel; };
    int pauses = 0;
    h.pause = [&](std::chrono::milliseconds) { ++pauses; };
    run_watchdog(panel, {}, h);

    EXPECT_EQ(pauses, 4);
    EXPECT_EQ(lines.back(), "Max crashes reached, giving up");
    auto loaded = load_crash_session();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->has_value());

    // Spawn failures leave it alone.
    ASSERT_TRUE(save_crash_session("00ff00ff"));
    run_watchdog(root / "missing", {}, h);
    EXPECT_EQ(lines.back(), "Max spawn failures reached, giving up");
    EXPECT_EQ(load_crash_session().value(), std::optional<std::string>("00ff00ff"));
}

}  // namespace
}  // namespace kestrun::shell
