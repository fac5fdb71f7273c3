#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <fmt/format.h>

#include "gateway/tracked_gateway.h"
#include "install/paths.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/crash_session.h"
#include "shell/process_roles.h"
#include "shell/watchdog.h"
#include "support/keyring_env.h"

namespace kestrun::shell {
namespace {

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

// The browser mode's switch, read the one way every role reads it: the plain switch, or
// the switch with "=" and what follows it (refused later when it is no loopback address).
TEST(ProcessRoles, ServeUiSwitchIsExactWithOrWithoutAnAddress) {
    struct Case {
        std::string arg;
        bool serve;
        std::optional<std::string> address;
    } cases[] = {
        {"--serve-ui", true, std::nullopt},
        {"--serve-ui=127.0.0.1:5000", true, "127.0.0.1:5000"},
        {"--serve-ui=", true, ""},
        {"--serve-ui==x", true, "=x"},
        {"--serve-uix", false, std::nullopt},
        {"--serve-ui:5000", false, std::nullopt},
        {"--serve", false, std::nullopt},
        {"-serve-ui", false, std::nullopt},
        {"--SERVE-UI", false, std::nullopt},
        {" --serve-ui", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto serve = serve_ui_arg(c.arg);
        ASSERT_EQ(serve.has_value(), c.serve) << c.arg;
        if (serve) {
            EXPECT_EQ(serve->address, c.address) << c.arg;
        }
    }
}

TEST(ProcessRoles, HelpAndVersionAreAnsweredInsteadOfARole) {
    const std::string version = std::string("kestrun-panel ") + KESTRUN_VERSION + "\n";
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> starts;  // how the text starts; nothing: no request
    } cases[] = {
        {{"/opt/kestrun-panel", "--version"}, version},
        {{"/opt/kestrun-panel", "--serve-ui", "--version"}, version},
        {{"/opt/kestrun-panel", "--help"}, "Usage: kestrun-panel "},
        {{"/opt/kestrun-panel", "-h"}, "Usage: kestrun-panel "},
        {{"/opt/kestrun-panel", "--run", "--help", "--version"}, "Usage: kestrun-panel "},
        {{"/opt/kestrun-panel"}, std::nullopt},
        {{"--help"}, std::nullopt},  // the program path is no request
        {{"/opt/kestrun-panel", "--HELP", "-version", "--version=1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto text = information_request(c.argv);
        ASSERT_EQ(text.has_value(), c.starts.has_value()) << debug_list(c.argv);
        if (text) {
            EXPECT_TRUE(text->starts_with(*c.starts)) << *text;
        }
    }
}

TEST(ProcessRoles, AnOptionNotKnownIsNamedBeforeTheUsage) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> named;  // nothing: every option is known
    } cases[] = {
        {{"/opt/kestrun-panel"}, std::nullopt},
        {{"/opt/kestrun-panel", "--run", "--serve-ui", "--serve-ui=127.0.0.1:5000", "--help", "-h", "--version"},
         std::nullopt},
        {{"/opt/kestrun-panel", "some-argument", "-"}, std::nullopt},  // operands, handed to a running panel
        {{"--hlep"}, std::nullopt},                                    // the program path is no option
        {{"/opt/kestrun-panel", "--hlep"}, "--hlep"},
        {{"/opt/kestrun-panel", "--run", "-x", "--bad"}, "-x"},  // the first one
        {{"/opt/kestrun-panel", "--serve-ui", "--RUN"}, "--RUN"},
        {{"/opt/kestrun-panel", "--run=1"}, "--run=1"},
        {{"/opt/kestrun-panel", "--help=me"}, "--help=me"},
        {{"/opt/kestrun-panel", "--"}, "--"},
        {{"/opt/kestrun-panel", "-\x1b[2J"}, "-\\u{1b}[2J"},  // shown escaped, never as a terminal control
    };
    for (const auto& c : cases) {
        auto text = unknown_option_text(c.argv);
        ASSERT_EQ(text.has_value(), c.named.has_value()) << debug_list(c.argv);
        if (!text) continue;
        EXPECT_EQ(text->rfind("kestrun-panel: unknown option \"" + *c.named + "\"\n\n", 0), 0u) << *text;
        EXPECT_TRUE(text->ends_with(*information_request({"kestrun-panel", "--help"}))) << *text;
    }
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
    hooks.run_watchdog = [&](const fs::path& p, const std::vector<std::string>& args) {
        watchdog_runs.emplace_back(p, args);
        return kCannotStartHereExit;
    };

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
    EXPECT_EQ(run_entry({"/opt/kestrun-panel", "x"}, hooks), kCannotStartHereExit) << "the watchdog's own exit code";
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
    std::vector<std::string> said;  // on the terminal
    std::vector<std::optional<std::string>> page_keys;  // each run's, as it inherits it
    std::vector<std::optional<std::string>> port_files;  // each run's served-port file, as it inherits it
    std::vector<std::string> ports_found;  // what each run found in that file
    int forgotten = 0;
    std::map<size_t, int> passed_on;  // run number -> the signal the watchdog passed on during it
    std::vector<int> ended_by;        // the signals the watchdog ended by

    WatchdogHooks hooks() {
        WatchdogHooks h;
        h.own_pid = 4242;
        h.log = [this](std::string_view l) { lines.emplace_back(l); };
        h.private_node = install::bundled_node_exe();
        h.run_child = [this](const fs::path&, const std::vector<std::string>& args) -> Result<platform::AttachedExit> {
            child_args.push_back(args);
            page_keys.push_back(platform::env(kPageKeyVariable));
            // A run serving its page writes the port it took to the file it is named.
            port_files.push_back(platform::env(kServedPortFileVariable));
            ports_found.push_back(slurp(root / "served.port"));
            if (port_files.back() && !port_files.back()->empty())
                testing::write_text(*port_files.back(), "4510" + std::to_string(child_args.size()) + "\n");
            auto next = outcomes.front();
            outcomes.pop_front();
            if (!next) return fail(next.error());
            platform::AttachedExit exit{*next, 0};
            if (auto p = passed_on.find(child_args.size()); p != passed_on.end()) exit.passed_on = p->second;
            return exit;
        };
        h.end_by_signal = [this](int signal) { ended_by.push_back(signal); };
        h.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        h.forget_crash_session = [this] { ++forgotten; };
        h.say = [this](std::string_view l) { said.emplace_back(l); };
        h.log_place = "/tmp/kestrun-1000/kestrun-watchdog.log";
        h.served_port_file = root / "served.port";
        return h;
    }

    size_t count(std::string_view prefix) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
};

TEST_F(ScriptedWatchdog, NormalFirstRunEndsAtOnce) {
    outcomes = {exited_with(0)};
    EXPECT_EQ(run_watchdog(root / "bin/kestrun-panel", {"x", "--run", "y"}, hooks()), 0);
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
    outcomes = {exited_with(1), killed_by(SIGSEGV), exited_with(3), exited_with(1), killed_by(SIGKILL)};
    EXPECT_EQ(run_watchdog(root / "bin/kestrun-panel", {}, hooks()), kPanelKeptCrashingExit);
    EXPECT_EQ(kPanelKeptCrashingExit, 70);
    // The terminal hears it once, at the end, with the reason and the log's place.
    EXPECT_EQ(said, std::vector<std::string>{
                        "[Watchdog] Giving up after 5 runs: the panel crashed on the last (signal: 9); the panel is "
                        "not started again. What happened is in /tmp/kestrun-1000/kestrun-watchdog.log"});
    EXPECT_EQ(child_args.size(), 5u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, 5000ms));
    EXPECT_EQ(count("Cleaning up after the panel: its process group, the programs it started, and its own gateway if that still runs (my pid=4242)"), 4u);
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
    EXPECT_EQ(*(second + 1), "Cleaning up after the panel: its process group, the programs it started, and its own gateway if that still runs (my pid=4242)");
    EXPECT_EQ(*(second + 2), "Restarting in 5 seconds...");
    EXPECT_TRUE((second + 3)->starts_with("Spawning: "));
}

// A stop signal is never a crash: to the panel alone (a `kill`, a log-out) or to the
// watchdog, which passes it on, the panel is not started again; what it left is cleaned up,
// and the watchdog ends by the signal it got itself, else with 128 + the panel's.
TEST_F(ScriptedWatchdog, AStopSignalIsNoCrashAndNothingIsStartedAgain) {
    const std::string cleanup =
        "Cleaning up after the panel: its process group, the programs it started, and its own gateway if that still runs (my pid=4242)";
    struct Case {
        const char* name;
        std::deque<Result<ExitStatus>> outcomes;
        int passed;    // the signal the watchdog got during the last run
        int code;
        int ended_by;  // the signal the watchdog ends by; 0: none
        std::string stop_line;
    } cases[] = {
        {"SIGTERM to the panel", {killed_by(SIGTERM)}, 0, 143, 0,
         "Panel stopped by SIGTERM (signal: 15), watchdog exiting"},
        {"SIGINT to the panel", {killed_by(SIGINT)}, 0, 130, 0, "Panel stopped by SIGINT (signal: 2), watchdog exiting"},
        {"SIGHUP to the panel", {killed_by(SIGHUP)}, 0, 129, 0, "Panel stopped by SIGHUP (signal: 1), watchdog exiting"},
        {"SIGQUIT to the panel", {killed_by(SIGQUIT)}, 0, 131, 0, "Panel stopped by SIGQUIT (signal: 3), watchdog exiting"},
        {"SIGQUIT to the watchdog", {killed_by(SIGQUIT)}, SIGQUIT, 131, SIGQUIT,
         "Watchdog received SIGQUIT, passed it on to the panel (signal: 3); watchdog exiting"},
        {"a panel that ended with 128 + SIGTERM", {exited_with(143)}, 0, 143, 0,
         "Panel stopped by SIGTERM (exit code: 143), watchdog exiting"},
        {"SIGTERM to the watchdog", {killed_by(SIGTERM)}, SIGTERM, 143, SIGTERM,
         "Watchdog received SIGTERM, passed it on to the panel (signal: 15); watchdog exiting"},
        {"SIGHUP to the watchdog, the panel ended with 0", {exited_with(0)}, SIGHUP, 129, SIGHUP,
         "Watchdog received SIGHUP, passed it on to the panel (exit code: 0); watchdog exiting"},
        {"SIGINT to the watchdog after a crash restart", {exited_with(1), killed_by(SIGINT)}, SIGINT, 130, SIGINT,
         "Watchdog received SIGINT, passed it on to the panel (signal: 2); watchdog exiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes = c.outcomes;
        lines.clear();
        child_args.clear();
        ended_by.clear();
        passed_on.clear();
        if (c.passed != 0) passed_on[c.outcomes.size()] = c.passed;
        EXPECT_EQ(run_watchdog(root / "bin/kestrun-panel", {}, hooks()), c.code);
        EXPECT_EQ(child_args.size(), c.outcomes.size()) << "started again";
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.stop_line);
        EXPECT_EQ(lines.back(), cleanup);
        EXPECT_EQ(count("Panel crashed"), c.outcomes.size() - 1);
        EXPECT_EQ(ended_by, c.ended_by ? std::vector<int>{c.ended_by} : std::vector<int>{});
    }
    EXPECT_EQ(forgotten, 0);
}

TEST_F(ScriptedWatchdog, SpawnFailuresCountAsRuns) {
    outcomes = {fail("No such file or directory (os error 2)"), exited_with(1), exited_with(0)};
    run_watchdog(root / "bin/kestrun-panel", {}, hooks());
    EXPECT_EQ(count("Child exited, status: error: No such file or directory (os error 2)"), 1u);
    EXPECT_EQ(count("Failed to spawn Panel: No such file or directory (os error 2)"), 1u);
    EXPECT_EQ(count("Panel crashed (exit: exit code: 1), crash count: 2/5"), 1u);
    EXPECT_EQ(lines.back(), "Panel exited normally (code 0), watchdog exiting");
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_TRUE(said.empty());

    lines.clear();
    outcomes = std::deque<Result<ExitStatus>>(5, fail("Permission denied (os error 13)"));
    EXPECT_EQ(run_watchdog(root / "bin/kestrun-panel", {}, hooks()), kPanelCannotBeSpawnedExit);
    EXPECT_EQ(kPanelCannotBeSpawnedExit, 71);
    EXPECT_EQ(count("Failed to spawn Panel: "), 5u);
    EXPECT_EQ(lines.back(), "Max spawn failures reached, giving up");
    EXPECT_EQ(said, std::vector<std::string>{
                        "[Watchdog] Giving up after 5 runs: the panel could not be started (Permission denied (os "
                        "error 13)); the panel is not started again. What happened is in "
                        "/tmp/kestrun-1000/kestrun-watchdog.log"});
    EXPECT_EQ(forgotten, 0) << "the credential stays after spawn failures";
}

// A panel serving its page gets the same page key on every run, so the page opened before
// a crash goes on with the next run; a window panel gets none.
TEST_F(ScriptedWatchdog, EveryRunOfAPanelServingItsPageHasTheSameKey) {
    unsetenv(kPageKeyVariable);
    unsetenv(kServedPortFileVariable);
    testing::write_text(root / "served.port", "4242\n");  // left by a killed watchdog with our id
    outcomes = {killed_by(SIGKILL), exited_with(1), exited_with(0)};
    run_watchdog(root / "bin/kestrun-panel", {"--serve-ui=127.0.0.1:0"}, hooks());
    // Each run is named the same served-port file and finds there what the run before wrote;
    // the watchdog's end removes it.
    const std::optional<std::string> port_file = (root / "served.port").string();
    EXPECT_EQ(port_files, (std::vector{port_file, port_file, port_file}));
    EXPECT_EQ(ports_found, (std::vector<std::string>{"", "45101\n", "45102\n"}));
    EXPECT_FALSE(fs::exists(root / "served.port"));
    ASSERT_EQ(page_keys.size(), 3u);
    ASSERT_TRUE(page_keys[0]);
    EXPECT_EQ(page_keys[0]->size(), 64u);
    EXPECT_EQ(page_keys[0]->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(page_keys[1], page_keys[0]);
    EXPECT_EQ(page_keys[2], page_keys[0]);
    const auto first_key = *page_keys[0];
    unsetenv(kPageKeyVariable);

    page_keys.clear();
    outcomes = {exited_with(0)};
    run_watchdog(root / "bin/kestrun-panel", {"--serve-ui=127.0.0.1:4000"}, hooks());
    ASSERT_TRUE(page_keys[0]);
    EXPECT_NE(*page_keys[0], first_key) << "a new watchdog, a new key";
    unsetenv(kPageKeyVariable);

    page_keys.clear();
    port_files.clear();
    unsetenv(kServedPortFileVariable);
    outcomes = {exited_with(0)};
    run_watchdog(root / "bin/kestrun-panel", {}, hooks());
    EXPECT_EQ(page_keys, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(port_files, std::vector<std::optional<std::string>>{std::nullopt});
    unsetenv(kServedPortFileVariable);
}

// A panel that cannot start here (no display, a module or library missing) would fail
// alike on every rerun, and one that found another panel of the user running would find it
// again: the watchdog stops at once and ends with the panel's exit code.
TEST_F(ScriptedWatchdog, APanelThatCannotStartHereOrFoundAnotherIsNotRunAgain) {
    const std::string cannot = "Panel cannot start here (exit code: 69), watchdog exiting";
    const std::string another = "Another panel runs (exit code: 75), watchdog exiting";
    struct Case {
        std::deque<Result<ExitStatus>> outcomes;
        size_t runs;
        int code;
        std::string last;
    } cases[] = {
        {{exited_with(kCannotStartHereExit)}, 1, kCannotStartHereExit, cannot},
        {{exited_with(1), exited_with(kCannotStartHereExit)}, 2, kCannotStartHereExit, cannot},
        {{exited_with(kAnotherPanelRunsExit)}, 1, kAnotherPanelRunsExit, another},
        {{killed_by(SIGSEGV), exited_with(kAnotherPanelRunsExit)}, 2, kAnotherPanelRunsExit, another},
        {{exited_with(kUsageExit)}, 1, kUsageExit, "Panel refused its command line (exit code: 2), watchdog exiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last + " after " + std::to_string(c.runs));
        outcomes = c.outcomes;
        lines.clear();
        child_args.clear();
        EXPECT_EQ(run_watchdog(root / "bin/kestrun-panel", {}, hooks()), c.code);
        EXPECT_EQ(child_args.size(), c.runs);
        EXPECT_EQ(count("Starting Panel (attempt "), c.runs);
        EXPECT_EQ(lines.back(), c.last);
        EXPECT_EQ(count(fmt::format("Panel crashed (exit: exit code: {})", c.code)), 0u);
    }
    EXPECT_EQ(forgotten, 0);
}

// The gateway record as the entry hands it to the watchdog.
std::optional<RecordedGateway> recorded_gateway() {
    auto tracked = gateway::read_tracked_gateway();
    if (!tracked) return std::nullopt;
    return RecordedGateway{tracked->run, tracked->launched, tracked->launcher};
}

// Runs a real child: a copy of the fake panel under the scratch folder.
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
        // What a fake panel left behind and the watchdog did not end (a failed test).
        std::ifstream left(root / "left.jsonl");
        for (std::string line; std::getline(left, line);) {
            const auto record = json::parse(line);
            for (const char* key : {"member", "gateway", "started", "grandchild"}) {
                const auto pid = record.value(key, pid_t{0});
                auto exe = platform::process_executable(pid);
                if (pid > 0 && exe && exe->string().starts_with(root.string())) ::kill(pid, SIGKILL);
            }
        }
        ScratchEnv::TearDown();
    }

    static void install_fake(const fs::path& where) {
        fs::create_directories(where.parent_path());
        fs::copy_file(testing::fake_program("fake_panel"), where, fs::copy_options::overwrite_existing);
    }

    pid_t start_sleeper(const fs::path& program) {
        platform::Command sleeper;
        sleeper.program = program.string();
        sleeper.args = {"--sleep"};
        auto child = platform::spawn(sleeper);
        EXPECT_TRUE(child) << child.error();
        // Keep the process running after the Child handle goes: we reap it ourselves.
        pid_t pid = child->pid();
        started.push_back(pid);
        *child = platform::Child();
        return pid;
    }

    // Runs and has not ended (a zombie has): ours are not reaped yet.
    bool alive(pid_t pid) {
        if (std::find(started.begin(), started.end(), pid) != started.end()) {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) == 0;
        }
        const auto stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    }

    // Ends within a bound (a kill takes effect a moment after it was sent).
    bool ended(pid_t pid) {
        for (int i = 0; i < 300; ++i) {
            if (!alive(pid)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    WatchdogHooks hooks() {
        auto h = WatchdogHooks::system([] { (void)clear_crash_session(); }, recorded_gateway,
                                       install::bundled_node_exe());
        h.log = [this](std::string_view l) { lines.emplace_back(l); };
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

// The panel that crashed leaves a process in its process group and the gateway it
// recorded; the rerun ends those two and nothing else: another panel of the user (the same
// program, a process group of its own) and another process of the private runtime live on.
TEST_F(RealWatchdog, RerunKillsOnlyWhatTheCrashedPanelLeft) {
    write_text(root / "plan.txt", "exit 3 leave\nexit 0\n");
    const fs::path node = install::bundled_node_exe();
    ASSERT_TRUE(node.string().starts_with(root.string()));
    install_fake(node);
    setenv("FAKE_PANEL_GATEWAY", node.c_str(), 1);
    setenv("FAKE_PANEL_LEFT", (root / "left.jsonl").c_str(), 1);

    const pid_t other_panel = start_sleeper(panel);
    const pid_t other_node = start_sleeper(node);

    auto h = hooks();
    h.forget_crash_session = [] { ADD_FAILURE() << "no give-up after two runs"; };
    std::optional<json> left;
    bool cleaned_before_pause = false;
    h.pause = [&](std::chrono::milliseconds) {
        left = json::parse(slurp(root / "left.jsonl"));
        cleaned_before_pause = ended((*left)["member"].get<pid_t>()) && ended((*left)["gateway"].get<pid_t>());
    };
    EXPECT_EQ(run_watchdog(panel, {}, h), 0);

    ASSERT_TRUE(left) << "no rerun";
    EXPECT_TRUE(cleaned_before_pause);
    EXPECT_TRUE(alive(other_panel)) << "another panel of the user was killed";
    EXPECT_TRUE(alive(other_node)) << "a runtime process the panel did not record was killed";
    std::vector<std::string> expected{
        "Starting Panel (attempt 2)",
        "Cleaning up after panel PID <the crashed panel>: its process group, the programs it started, and its own gateway if that still runs",
        fmt::format("Killing residual Panel PID {}", (*left)["member"].get<pid_t>()),
        fmt::format("Killing residual node PID {}", (*left)["gateway"].get<pid_t>()),
        "Restarting in 5 seconds...",
    };
    auto at = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(at, lines.end());
    ASSERT_LE(expected.size(), static_cast<size_t>(lines.end() - at));
    std::vector<std::string> got(at, at + expected.size());
    // The crashed panel's id is the fake's own; the heading names it.
    const std::string heading_end = fmt::format(": its process group, the programs it started, and its own gateway if that still runs (my pid={})", h.own_pid);
    EXPECT_TRUE(got[1].starts_with("Cleaning up after panel PID ") && got[1].ends_with(heading_end)) << got[1];
    got[1] = expected[1];
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lines.back(), "Panel exited normally (code 0), watchdog exiting");
}

// A panel killed outright (SIGKILL) runs no clean-up: a program it started ends with it
// (as its Docker calls do), but that program's own child lives on in the program's process
// group. The watchdog ends that group before the rerun, from the started-children file the
// panel kept.
TEST_F(RealWatchdog, ARerunEndsWhatTheKilledPanelsProgramsLeft) {
    write_text(root / "plan.txt", "signal 9 leave-started\nexit 0\n");
    setenv("FAKE_PANEL_LEFT", (root / "left.jsonl").c_str(), 1);
    auto h = hooks();
    ASSERT_FALSE(h.started_children_file.empty());
    h.forget_crash_session = [] { ADD_FAILURE() << "no give-up after two runs"; };
    std::optional<json> left;
    bool ended_before_pause = false;
    h.pause = [&](std::chrono::milliseconds) {
        left = json::parse(slurp(root / "left.jsonl"));
        ended_before_pause = ended((*left)["started"].get<pid_t>()) && ended((*left)["grandchild"].get<pid_t>());
    };
    EXPECT_EQ(run_watchdog(panel, {}, h), 0);

    ASSERT_TRUE(left) << "no rerun";
    const pid_t grandchild = (*left)["grandchild"].get<pid_t>();
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ended_before_pause) << "the started program's child outlived the killed panel";
    const pid_t group = (*left)["started"].get<pid_t>();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("Killing residual started program (group {}) PID {}", group, grandchild)),
              lines.end());
    EXPECT_FALSE(fs::exists(h.started_children_file)) << "the watchdog's file outlived it";
}

// The record names the gateway a panel launched last, whichever panel that was: only a
// gateway the crashed panel launched (the record names it), still running as recorded,
// running the private runtime's node and launched after the crashed panel started is its
// own.
TEST_F(RealWatchdog, OnlyTheGatewayTheCrashedPanelLaunchedIsKilled) {
    const fs::path node = install::bundled_node_exe();
    install_fake(node);
    const fs::path elsewhere = root / "elsewhere" / "node";
    install_fake(elsewhere);
    const auto panel_started = std::chrono::system_clock::now();
    // The crashed panel's id; no process needs to have it.
    const platform::ProcessId crashed = 999'999'999;
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        fs::path program;
        std::chrono::system_clock::time_point launched;
        platform::ProcessId launcher;
        bool other_start = false;  // the record's start differs from the process's (a reused id)
        bool killed;
    } cases[] = {
        {"its own gateway", node, panel_started + 1s, crashed, false, true},
        {"launched by another panel", node, panel_started + 1s, crashed + 1, false, false},
        {"a record naming no launcher", node, panel_started + 1s, 0, false, false},
        {"launched before the panel started", node, panel_started - 1s, crashed, false, false},
        {"another program", elsewhere, panel_started + 1s, crashed, false, false},
        {"the id of another run", node, panel_started + 1s, crashed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = start_sleeper(c.program);
        auto run = platform::process_run(pid);
        ASSERT_TRUE(run);
        if (c.other_start) run->start_ticks += 1;
        auto h = hooks();
        h.recorded_gateway = [&] {
            return std::optional<RecordedGateway>(RecordedGateway{*run, c.launched, c.launcher});
        };
        lines.clear();
        kill_residual_processes(h, EndedPanel{0, panel_started, crashed});
        if (c.killed) {
            EXPECT_TRUE(ended(pid));
        } else {
            EXPECT_TRUE(alive(pid));
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), fmt::format("Killing residual node PID {}", pid)),
                  c.killed ? 1 : 0);
    }
}

// Another panel of the user (this test) launches and records a gateway while the
// watchdog's panel runs; that panel crashes: the rerun leaves the other panel's gateway
// running, though it runs the private runtime and was launched after the crashed panel
// started.
TEST_F(RealWatchdog, AGatewayAnotherPanelLaunchedOutlivesTheCrash) {
    write_text(root / "plan.txt", "exit 3\nexit 0\n");
    const fs::path node = install::bundled_node_exe();
    install_fake(node);

    auto h = hooks();
    h.forget_crash_session = [] { ADD_FAILURE() << "no give-up after two runs"; };
    pid_t foreign = -1;
    h.run_child = [&](const fs::path& program, const std::vector<std::string>& args) {
        auto ended = platform::run_attached(program, args);
        if (foreign < 0) {
            foreign = start_sleeper(node);
            EXPECT_TRUE(gateway::track_gateway(foreign));
            EXPECT_EQ(gateway::read_tracked_gateway()->launcher, ::getpid());
        }
        return ended;
    };
    bool alive_at_pause = false;
    h.pause = [&](std::chrono::milliseconds) { alive_at_pause = alive(foreign); };
    EXPECT_EQ(run_watchdog(panel, {}, h), 0);

    EXPECT_EQ(records().size(), 2u) << "one crash, one rerun";
    EXPECT_TRUE(alive_at_pause) << "the other panel's gateway was killed";
    EXPECT_TRUE(alive(foreign));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), fmt::format("Killing residual node PID {}", foreign)), 0);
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

    auto h = WatchdogHooks::system([] { (void)clear_crash_session(); }, recorded_gateway, install::bundled_node_exe());
    std::vector<std::string> lines;
    h.log = [&](std::string_view l) { lines.emplace_back(l); };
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
