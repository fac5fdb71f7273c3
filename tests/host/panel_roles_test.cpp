// The built executable started as a user starts it, in the scratch environment: --help and
// --version answer without starting anything, an unknown option ends with the usage on
// standard error; without a display the watchdog runs the panel
// once and ends with the panel's "cannot start here" code; a second start while a panel runs
// hands over to it, display or not, and no second panel runs whatever the roles.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/single_instance.h"
#include "platform/process.h"
#include "shell/process_roles.h"
#include "shell/settings.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// A bound for a run that ends by itself, never a wait.
constexpr std::chrono::seconds kRunBound{90};

size_t count_of(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PanelRolesTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        ScratchEnv::TearDown();
    }

    platform::Captured run(std::vector<std::string> args) {
        platform::Command command;
        command.program = KESTRUN_PANEL_EXE;
        command.args = std::move(args);
        auto child = platform::spawn(command);
        EXPECT_TRUE(child) << child.error();
        if (!child) return {};
        auto captured = child->wait_captured(std::chrono::steady_clock::now() + kRunBound);
        if (!captured) {
            child->kill_tree();
            ADD_FAILURE() << "the panel did not end";
            return {};
        }
        return *captured;
    }

    fs::path watchdog_log() const { return panel_temp() / "kestrun-watchdog.log"; }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PanelRolesTest, HelpAndVersionPrintAndEndWithoutStartingAnything) {
    const auto version = run({"--version"});
    EXPECT_EQ(version.status.code, 0);
    EXPECT_EQ(version.out, std::string("kestrun-panel ") + KESTRUN_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    const auto help = run({"--help"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: kestrun-panel ", 0), 0u) << help.out;
    for (const char* named : {"--serve-ui", "--run", "--help", "--version"})
        EXPECT_NE(help.out.find(named), std::string::npos) << named;
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(fs::exists(watchdog_log())) << slurp(watchdog_log());
}

TEST_F(PanelRolesTest, AnUnknownOptionPrintsTheUsageToStandardErrorAndStartsNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"--hlep"}, "\"--hlep\""},
        {{"--serve-ui", "-x"}, "\"-x\""},
        {{"--run", "--serve-ui", "--RUN"}, "\"--RUN\""},
        {{"some-argument", "--serve_ui=127.0.0.1:1"}, "\"--serve_ui=127.0.0.1:1\""},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status.code, shell::kUsageExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err.rfind("kestrun-panel: unknown option " + c.named + "\n\nUsage: kestrun-panel ", 0), 0u)
            << ran.err;
    }
    // Nothing started: no watchdog, no panel, not even the private temporary folder.
    EXPECT_TRUE(fs::is_empty(tmp())) << slurp(watchdog_log());

    // -h is --help.
    const auto help = run({"-h"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_EQ(help.out, run({"--help"}).out);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(PanelRolesTest, WithoutADisplayThePanelRunsOnceAndTheWatchdogEndsWithItsCode) {
    const std::string reason = "[Panel] cannot open the display; start with --serve-ui to use a browser";
    const auto ran = run({});
    EXPECT_EQ(ran.status.code, shell::kCannotStartHereExit) << ran.status.describe() << "\n" << ran.err;
    EXPECT_EQ(count_of(ran.err, reason + "\n"), 1u) << ran.err;

    const auto log = slurp(watchdog_log());
    EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 1u) << log;
    EXPECT_EQ(count_of(log, "] " + reason + "\n"), 1u) << log;
    EXPECT_NE(log.find("] Panel cannot start here (exit code: 69), watchdog exiting\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "crashed"), 0u) << log;
}

// This test holds the single instance as a running window panel would. A window start
// hands over (its window comes forward) and ends with 0, so its watchdog ends too; a
// --serve-ui start says that a panel runs in its window and ends with its own code.
TEST_F(PanelRolesTest, ASecondStartBesideAWindowHandsOverWithoutADisplay) {
    SingleInstanceOptions options;
    options.identifier = settings::get("APP_IDENTIFIER");
    auto first = SingleInstance::acquire(options, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, SingleInstance::Role::First);
    std::mutex mutex;
    std::vector<HandOver> handed;
    first->instance->serve([&](HandOver h) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(h));
        return RunningPanel{4321, true, ""};
    });

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
        std::vector<std::string> handed;
    } cases[] = {
        {{"some-argument"}, 0, "", {"--run", "some-argument"}},
        {{"--serve-ui"}, shell::kAnotherPanelRunsExit,
         "[Panel] A panel already runs for this user (PID 4321), in its window, brought to the front; this start "
         "ends\n",
         {"--run", "--serve-ui"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::filesystem::remove(watchdog_log());
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status.code, c.code) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, c.err);
        {
            // The running panel answers a hand-over once it has taken it.
            std::lock_guard lock(mutex);
            ASSERT_FALSE(handed.empty()) << "no hand-over";
            EXPECT_EQ(handed.back().args, c.handed);
        }
        const auto log = slurp(watchdog_log());
        EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 1u) << log;
        EXPECT_NE(log.find(c.code == 0 ? "] Panel exited normally (code 0), watchdog exiting\n"
                                       : "] Another panel runs (exit code: 75), watchdog exiting\n"),
                  std::string::npos)
            << log;
    }
}

// A panel serving its page runs (started with --run alone); every second start, with or
// without the watchdog, for a browser or a window, ends with the code of a start that found
// another panel, saying so with that panel's PID and its page's origin but never its key,
// and the first panel goes on serving.
TEST_F(PanelRolesTest, NoSecondPanelBesideAPanelServingItsPage) {
    platform::Command command;
    command.program = KESTRUN_PANEL_EXE;
    command.args = {"--run", "--serve-ui"};
    command.log_file = root / "first.txt";
    auto first = platform::spawn(command);
    ASSERT_TRUE(first) << first.error();
    std::string origin, key;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    for (;;) {
        const auto output = slurp(root / "first.txt");
        const std::regex ready(R"(ui-server: (http://127\.0\.0\.1:\d+/)#key=([0-9a-f]+)\n)");
        if (std::smatch m; std::regex_search(output, m, ready)) {
            origin = m[1];
            key = m[2];
            break;
        }
        if (std::chrono::steady_clock::now() > deadline || first->wait_for(std::chrono::milliseconds(0)).value_or(std::nullopt)) {
            first->kill_tree();
            FAIL() << "no ready line: " << output;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string said = fmt::format(
        "[Panel] A panel already runs for this user (PID {}), serving its page at {} (open the address with the "
        "key it printed when it started); this start ends\n",
        first->pid(), origin);

    struct Case {
        std::vector<std::string> args;
        const char* name;
    } cases[] = {
        {{"--serve-ui"}, "for a browser, under the watchdog"},
        {{"--run", "--serve-ui=127.0.0.1:0"}, "for a browser, alone"},
        {{}, "a window, under the watchdog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status.code, shell::kAnotherPanelRunsExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, said);
        EXPECT_EQ(ran.out, "");
    }
    const auto log = slurp(watchdog_log());
    EXPECT_EQ(count_of(log, "] Another panel runs (exit code: 75), watchdog exiting\n"), 2u) << log;
    EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 2u) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << "the key reached the log";

    // The first panel heard each start, still serves its page, and ends when the page asks.
    httplib::Client client("127.0.0.1", std::stoi(origin.substr(origin.rfind(':') + 1)));
    client.set_read_timeout(60);
    const auto invoke = [&](const std::string& cmd) {
        auto reply = client.Post("/__bridge/invoke", {{"X-Kestrun-Key", key}},
                                 json({{"cmd", cmd}, {"args", json::object()}}).dump(), "application/json");
        return reply && reply->status == 200 ? json::parse(reply->body) : json();
    };
    EXPECT_EQ(invoke("test_invoke"), json({{"ok", true}, {"value", "Invoke is working!"}}));
    invoke("plugin:window|destroy");
    auto ended = first->wait_for(kRunBound).value_or(std::nullopt);
    if (!ended) first->kill_tree();
    ASSERT_TRUE(ended) << "the first panel did not end";
    EXPECT_EQ(ended->code, 0) << ended->describe();
    EXPECT_EQ(count_of(slurp(root / "first.txt"),
                       "[Panel] Another instance tried to start - this panel serves its page without a window\n"),
              3u)
        << slurp(root / "first.txt");
}

}  // namespace
}  // namespace kestrun::host
