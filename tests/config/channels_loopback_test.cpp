/*
 * Runs the channel and skill commands end to end, from a request on the loopback transport to the
 * fake gateway and the configuration file. One long test shares a single scratch home, so the
 * order of calls matters: earlier commands change the files that later ones list. Two helpers
 * unwrap a reply into its value or its error, and the stored configuration is checked once the
 * writes are done.
 */
#include <gtest/gtest.h>

#include "channels_fixture.h"
#include "config/channels/login.h"
#include "support/loopback_panel.h"

namespace kestrun::config {
namespace {

using testing::write_text;

// The channel and skill commands as the page reaches them: through the loopback
// transport, against the fake gateway.
class ChannelsOverLoopback : public ChannelsTest {};

// Checks that each command is reachable under its name and takes its argument names; the finer
// rules are left to the tests of the single functions.
TEST_F(ChannelsOverLoopback, EveryCommandAnswersThroughTheTransport) {
    install_gateway();
    fs::create_directories(root / "bin");
    fs::create_symlink(testing::fake_program("fake_terminal"), root / "bin" / kTerminalProgram);
    prepend_path(root / "bin");
    // Telegram starts with a token but no accounts object, and its plugin starts enabled, so both
    // later changes to the file can be seen.
    write_text(config(), R"({"channels":{"telegram":{"botToken":"x"}},"plugins":{"entries":{"telegram":{"enabled":true}}}})");
    // Gives clear_channel_credentials something to delete; without it the check that the folder is
    // gone would prove nothing.
    write_text(state() / "credentials/telegram/default/s.json", "{}");

    testing::LoopbackPanel panel;
    // Uses EXPECT rather than ASSERT, so one failing command is reported with its reply and the
    // others still run.
    auto value = [&](const std::string& cmd, json args = json::object()) {
        auto reply = panel.invoke(cmd, args, 30);
        EXPECT_EQ(reply["ok"], true) << cmd << ": " << reply.dump();
        return reply["value"];
    };
    // The counterpart for refusals: a reply that succeeds is the failure here.
    auto error = [&](const std::string& cmd, json args) {
        auto reply = panel.invoke(cmd, args, 30);
        EXPECT_EQ(reply["ok"], false) << cmd << ": " << reply.dump();
        return reply["error"];
    };

    EXPECT_EQ(value("get_supported_channels").size(), 11u);
    // Looks at the raw body because parsing into the plain JSON type sorts the members and would
    // hide their order on the wire.
    const auto raw = panel.post("list_channels", json::object());
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->body.find(R"({"channel":"telegram","label":"Telegram","accounts":[{"id":"default","name":null,)"
                             R"("enabled":true,"configured":true,"linked":false,"connected":false}],"default_account":null})"),
              std::string::npos)
        << raw->body;
    // The configuration listing above has null as the default account, so "default" shows that
    // this answer came from the gateway.
    EXPECT_EQ(value("list_channels_live")[0]["default_account"], "default");
    EXPECT_EQ(value("get_channel_login_status", {{"channel", "telegram"}})["accountId"], "default");
    // Commands with nothing to return answer null. The botToken member of config reaches the
    // gateway as --bot-token=t.
    EXPECT_EQ(value("add_channel_account", {{"channel", "telegram"}, {"accountId", "a"}, {"config", {{"botToken", "t"}}}}),
              nullptr);
    EXPECT_EQ(cli_runs().back(), json({"channels", "add", "--channel=telegram", "--account=a", "--bot-token=t"}));
    EXPECT_EQ(value("remove_channel_account", {{"channel", "telegram"}, {"accountId", "a"}}), nullptr);
    // Its effect is checked at the end, in the configuration file.
    EXPECT_EQ(value("set_channel_enabled", {{"channel", "telegram"}, {"accountId", "default"}, {"enabled", false}}),
              nullptr);
    EXPECT_EQ(value("channel_logout", {{"channel", "telegram"}}), nullptr);
    EXPECT_EQ(cli_runs().back(), json({"channels", "logout", "--channel=telegram"}));
    // No accountId is given, and the folder of the default account is removed.
    EXPECT_EQ(value("clear_channel_credentials", {{"channel", "telegram"}}), nullptr);
    EXPECT_FALSE(fs::exists(state() / "credentials/telegram/default"));
    EXPECT_EQ(value("start_channel_login", {{"channel", "telegram"}}),
              "TERMINAL:已打开终端窗口，请在终端中扫描二维码连接 telegram");
    EXPECT_EQ(value("open_channel_login", {{"channel", "telegram"}}), nullptr);
    EXPECT_EQ(value("configure_channels", {{"channels", {"telegram"}}}), nullptr);

    EXPECT_EQ(value("list_skills").size(), 9u);
    EXPECT_EQ(value("list_skills_live")[2]["name"], "pdf-tools");
    EXPECT_EQ(value("get_skill_info", {{"name", "bash"}})["bundled"], true);
    EXPECT_EQ(value("get_skill_dependencies", {{"name", "pdf-tools"}}).size(), 2u);
    EXPECT_EQ(value("install_skill_deps", {{"name", "pdf-tools"}}), "Dependencies installed successfully");
    EXPECT_EQ(value("set_skill_enabled", {{"name", "pdf-tools"}, {"enabled", true}}), nullptr);
    EXPECT_EQ(value("set_bundled_skills_allowlist", {{"skills", {"bash"}}}), nullptr);
    // Reads the list again after the two skill writes: pdf-tools, just enabled, now comes first.
    EXPECT_EQ(value("list_skills")[0]["name"], "pdf-tools");

    const auto config_now = json::parse(testing::slurp(config()));
    // Disabling telegram's account put the channel on the plugin deny list, although its plugin
    // entry began as enabled.
    EXPECT_EQ(config_now["plugins"]["deny"], json({"telegram"}));
    // The accounts object did not exist at the start; the command created it along with the
    // default account.
    EXPECT_EQ(config_now["channels"]["telegram"]["accounts"]["default"]["enabled"], false);

    // A missing argument is refused with the key's name as the page spells it, accountId.
    EXPECT_EQ(error("set_channel_enabled", {{"channel", "telegram"}, {"enabled", true}}),
              "invalid args `accountId` for command `set_channel_enabled`: command set_channel_enabled missing "
              "required key accountId");
    EXPECT_EQ(error("remove_channel_account", {{"channel", "telegram "}, {"accountId", "a"}}),
              "Unsupported channel: telegram ");
    EXPECT_EQ(error("get_skill_info", {{"name", "nope"}}), "Skill not found: nope");
}

}  // namespace
}  // namespace kestrun::config
