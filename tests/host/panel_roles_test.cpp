// The built executable started as a user starts it, in the scratch environment: --help and
// --version answer without starting anything, an unknown option ends with the usage on
// standard error; without a display the watchdog runs the panel
// once and ends with the panel's "cannot start here" code; a second start while a panel runs
// hands over to it, display or not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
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

TEST_F(PanelRolesTest, ASecondStartHandsOverWithoutADisplay) {
    // This test holds the single instance as a running panel would.
    SingleInstanceOptions options;
    options.identifier = settings::get("APP_IDENTIFIER");
    SingleInstance::Role role = SingleInstance::Role::Second;
    auto first = SingleInstance::acquire(options, {}, role);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(role, SingleInstance::Role::First);
    std::promise<HandOver> handed;
    (*first)->serve([&](HandOver h) { handed.set_value(std::move(h)); });

    const auto ran = run({"some-argument"});
    EXPECT_EQ(ran.status.code, 0) << ran.status.describe() << "\n" << ran.err;
    auto future = handed.get_future();
    // The running panel hears the hand-over on its own thread, maybe after the start ended.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no hand-over";
    EXPECT_EQ(future.get().args, (std::vector<std::string>{"--run", "some-argument"}));
    const auto log = slurp(watchdog_log());
    EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 1u) << log;
    EXPECT_NE(log.find("] Panel exited normally (code 0), watchdog exiting\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrun::host
