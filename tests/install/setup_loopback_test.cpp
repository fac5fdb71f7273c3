/*
 * Runs the setup commands through a loopback panel and checks both the replies and what is left on
 * disk under the test's home folder. The fixture calls start_node_site before it creates the
 * panel, and drops the panel before the base environment is torn down. A reply holds ok with
 * either a value or an error: value() unwraps the successful kind, while the refusal test reads
 * the reply itself. Commands within a test build on the state left by earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "setup_fixture.h"
#include "support/loopback_panel.h"

namespace kestrun::install {
namespace {

using testing::slurp;

class SetupLoopbackTest : public testing::SetupEnv {
protected:
    void SetUp() override {
        SetupEnv::SetUp();
        start_node_site();
        panel = std::make_unique<testing::LoopbackPanel>();
    }
    void TearDown() override {
        panel.reset();
        SetupEnv::TearDown();
    }
    // Uses EXPECT because ASSERT works only in a void function. A refused command therefore still
    // returns, with null when the reply has no value; a caller expecting nullptr would match that,
    // but the ok check has already failed the test.
    json value(const std::string& cmd, const json& args = json::object()) {
        auto reply = panel->invoke(cmd, args);
        EXPECT_EQ(reply["ok"], true) << cmd << ": " << reply.dump();
        return reply["value"];
    }

    std::unique_ptr<testing::LoopbackPanel> panel;
};

TEST_F(SetupLoopbackTest, FreshHome_NeedsNoSetupAfterTheOfflineInstallAndAConfiguration) {
    make_resources();
    EXPECT_EQ(value("needs_initial_setup"), true);
    EXPECT_EQ(value("is_wizard_completed"), false);

    EXPECT_EQ(value("run_offline_install"), nullptr);
    EXPECT_EQ(value("needs_initial_setup"), true);  // no configuration yet
    // Marked only after the check above, so that check sees the effect of the install alone.
    EXPECT_EQ(value("mark_wizard_completed"), nullptr);

    EXPECT_EQ(value("needs_initial_setup"), false);
    EXPECT_EQ(value("is_wizard_completed"), true);
    const auto status = value("check_environment");
    EXPECT_EQ(status["drumvale_version"], "2026.1.0");
    EXPECT_EQ(status["node_version"], "bundled");
    EXPECT_EQ(status["config_path"], (home() / ".drumvale/drumvale.json").string());
}

TEST_F(SetupLoopbackTest, InitialSetup_RunsEveryStageAgainstLoopbackStandIns) {
    const json options = {{"install_node", true}, {"install_drumvale", true}, {"install_daemon", true},
                          {"ai_provider", "openai"}, {"api_key", "sk-loopback"}, {"channels", json::array()},
                          {"run_mode", "native"}};
    EXPECT_EQ(value("run_initial_setup", {{"options", options}}), nullptr);

    EXPECT_TRUE(fs::exists(home() / ".drumvale/node/node-v22.22.1-linux-x64/bin/node"));
    EXPECT_EQ(slurp(home() / ".drumvale/.panel-run-mode"), "native");
    const auto config = json::parse(slurp(home() / ".drumvale/drumvale.json"));
    EXPECT_EQ(config["env"]["OPENAI_API_KEY"], "sk-loopback");
    const auto runs = tool_runs();
    // The npm line may stand anywhere among the runs, while the onboarding line must be the last.
    EXPECT_NE(std::find(runs.begin(), runs.end(), "npm [install] [-g] [drumvale@2026.1.0]"), runs.end());
    EXPECT_EQ(runs.back(), "drumvale [onboard] [--install-daemon]");

    auto system = value("check_system");
    EXPECT_EQ(system["drumvale_version"], "v0.0.0-fake");
    EXPECT_EQ(value("get_node_install_instructions"),
              "Download and install from: https://nodejs.org/en/download\n\nOr use apt:\nsudo apt-get install nodejs");
}

TEST_F(SetupLoopbackTest, InitialSetup_RefusesMissingOptionsBeforeAnyStage) {
    auto reply = panel->invoke("run_initial_setup", {{"options", {{"install_node", true},
                                                                  {"install_drumvale", false},
                                                                  {"install_daemon", false},
                                                                  {"run_mode", "native"}}}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "invalid args `options` for command `run_initial_setup`: missing field `channels`");
    // A successful setup fills this folder, so its absence shows that the refusal came before any
    // stage wrote there.
    EXPECT_FALSE(fs::exists(home() / ".drumvale"));

    reply = panel->invoke("run_onboard", json::object());
    EXPECT_EQ(reply["ok"], false);
}

}  // namespace
}  // namespace kestrun::install
