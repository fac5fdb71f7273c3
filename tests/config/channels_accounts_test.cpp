#include <gtest/gtest.h>

#include <fmt/format.h>

#include "channels_fixture.h"
#include "config/channels/accounts.h"
#include "config/config_file.h"
#include "shell/logs.h"
#include "support/recording_emitter.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

class ChannelAccountsTest : public ChannelsTest {
protected:
    const App app;
};

TEST_F(ChannelAccountsTest, EachCommandRunsItsArgumentVector) {
    install_gateway();
    struct Case {
        std::function<Status()> run;
        json argv;
    } cases[] = {
        {[&] { return add_channel_account(app, "telegram", "bot1", nullptr); },
         {"channels", "add", "--channel=telegram", "--account=bot1"}},
        {[&] {
             return add_channel_account(app, "slack", "w",
                                        json{{"appToken", "xapp-1"}, {"token", 5}, {"botToken", "xoxb 1&2"}, {"x", "y"}});
         },
         {"channels", "add", "--channel=slack", "--account=w", "--bot-token=xoxb 1&2", "--app-token=xapp-1"}},
        {[&] { return add_channel_account(app, "matrix", "m", json{{"token", "syt"}}); },
         {"channels", "add", "--channel=matrix", "--account=m", "--token=syt"}},
        {[&] { return add_channel_account(app, "discord", "d", json::array({"botToken"})); },
         {"channels", "add", "--channel=discord", "--account=d"}},
        {[&] { return remove_channel_account(app, "discord", "d"); },
         {"channels", "remove", "--channel=discord", "--account=d", "--delete"}},
        {[&] { return channel_logout(app, "whatsapp", std::nullopt); }, {"channels", "logout", "--channel=whatsapp"}},
        {[&] { return channel_logout(app, "whatsapp", "客服"); },
         {"channels", "logout", "--channel=whatsapp", "--account=客服"}},
    };
    for (const auto& c : cases) {
        auto done = c.run();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(cli_runs().back(), c.argv);
    }
    EXPECT_EQ(records("cli").back()["env"]["NO_COLOR"], "1");
}

TEST_F(ChannelAccountsTest, RefusedIdsRunNothing) {
    install_gateway();
    struct Case {
        std::function<Status()> run;
        std::string error;
    } cases[] = {
        {[&] { return add_channel_account(app, "telegram ", "a", nullptr); }, "Unsupported channel: telegram "},
        {[&] { return remove_channel_account(app, "Telegram", "a"); }, "Unsupported channel: Telegram"},
        {[&] { return remove_channel_account(app, "telegram", "a b"); }, "account_id contains invalid characters"},
        {[&] { return add_channel_account(app, "telegram", "", nullptr); }, "account_id cannot be empty"},
        {[&] { return channel_logout(app, "telegram", ".."); }, "account_id cannot end with a dot"},
        {[&] { return channel_logout(app, "telegram", "NUL"); }, "account_id is a reserved name"},
    };
    for (const auto& c : cases) {
        auto done = c.run();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
    }
    EXPECT_TRUE(cli_runs().empty());
}

TEST_F(ChannelAccountsTest, FailuresPassTheStandardErrorOn) {
    struct Case {
        const char* key;
        std::function<Status()> run;
        std::string error;
    } cases[] = {
        {"CHANNELS_ADD", [&] { return add_channel_account(app, "telegram", "a", nullptr); },
         "Failed to add channel: bad token\n"},
        {"CHANNELS_REMOVE", [&] { return remove_channel_account(app, "telegram", "a"); },
         "Failed to remove channel: bad token\n"},
        {"CHANNELS_LOGOUT", [&] { return channel_logout(app, "telegram", "a"); },
         "Failed to logout: bad token\n"},
    };
    // Not installed and no drumvale on PATH: the start error.
    const std::string path = platform::env("PATH").value_or("");
    setenv("PATH", (root / "empty-bin").c_str(), 1);
    for (const auto& c : cases) {
        EXPECT_EQ(c.run().error(), "Failed to run command: No such file or directory (os error 2)") << c.key;
    }
    setenv("PATH", path.c_str(), 1);
    install_gateway();
    for (const auto& c : cases) {
        scenario({{std::string("CLI_EXIT_") + c.key, 2}, {std::string("CLI_STDERR_") + c.key, "bad token\n"}});
        EXPECT_EQ(c.run().error(), c.error);
    }
}

TEST_F(ChannelAccountsTest, HangsEndWithTheWholeGroupAtTheLimit) {
    install_gateway();
    // Only the account "slow" hangs: the others answer.
    scenario({{"CLI_ONLY_ACCOUNT", "slow"},
              {"CLI_HANG_CHANNELS_ADD", "child"},
              {"CLI_HANG_CHANNELS_REMOVE", "child"},
              {"CLI_HANG_CHANNELS_LOGOUT", "child"}});
    EXPECT_TRUE(add_channel_account(app, "telegram", "quick", nullptr));
    set_gateway_cli_limits({.account_seconds = 0.8});
    const std::function<Status()> slow[] = {
        [&] { return add_channel_account(app, "telegram", "slow", json{{"botToken", "123:SECRET"}}); },
        [&] { return remove_channel_account(app, "telegram", "slow"); },
        [&] { return channel_logout(app, "telegram", "slow"); },
    };
    for (const auto& run : slow) EXPECT_EQ(run().error(), "Command timed out after 0s");
    for (const auto& child : records("child")) {
        EXPECT_TRUE(testing::wait_dead(child["childPid"].get<pid_t>())) << child;
    }
}

TEST_F(ChannelAccountsTest, NoTokenReachesAnyLog) {
    install_gateway();
    auto events = std::make_shared<RecordingEmitter>();
    const App app{events};
    const std::string secret = "987654:TOKEN-never-logged";
    const json credentials{{"botToken", secret}, {"token", secret}, {"appToken", secret}};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(add_channel_account(app, "telegram", "a", credentials));
    scenario({{"CLI_EXIT_CHANNELS_ADD", 1}});
    EXPECT_FALSE(add_channel_account(app, "telegram", "b", credentials));
    set_gateway_cli_limits({.account_seconds = 0.3});
    scenario({{"CLI_HANG_CHANNELS_ADD", 1}});
    EXPECT_EQ(add_channel_account(app, "telegram", "c", credentials).error(), "Command timed out after 0s");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Channels] Command TIMED OUT after 0s, killing PID "), std::string::npos) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    const auto debug_log = slurp(panel_temp() / kDebugLogName);
    EXPECT_NE(debug_log.find("TIMED OUT"), std::string::npos) << debug_log;
    for (const auto& entry : fs::recursive_directory_iterator(tmp())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
    }
    ASSERT_FALSE(events->texts().empty());
    for (const auto& [name, payload] : events->texts()) EXPECT_EQ(payload.find(secret), std::string::npos) << name;
}

// The gateway's command line reads tokens only from its process.argv, but the argument
// vector of a process is open to every local user (/proc/PID/cmdline, ps). The tokens must
// reach the CLI's process.argv in place, never the real argument vector, on both roads to
// the CLI; the variable that carries them is gone before the CLI's own code runs.
TEST_F(ChannelAccountsTest, TokensNeverReachTheCommandLineOfTheRun) {
    auto events = std::make_shared<RecordingEmitter>();
    const App app{events};
    // Quotes, blanks, '%', '#' and non-ASCII: each would break a careless hand-over.
    const std::string bot = "5550001:AAHbotsecret \"q\" #%41 令牌";
    const std::string app_token = "xapp-APPsecret?&=1";
    const std::vector<std::string> distinct{"AAHbotsecret", "APPsecret"};
    const fs::path launcher_bin = root / "launcher-bin";
    const auto user_node_options = platform::env("NODE_OPTIONS");
    struct Case {
        const char* road;
        std::function<void()> prepare;
        std::optional<std::string> node_options;  // set before the run: the user's own
    } cases[] = {
        {"bare drumvale on PATH",
         [&] {
             fs::create_directories(launcher_bin);
             fs::create_symlink(testing::fake_gateway_dir() / "drumvale", launcher_bin / "drumvale");
             prepend_path(launcher_bin);
         },
         "--max-old-space-size=2048"},
        {"private runtime", [&] { install_gateway(); }, std::nullopt},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        c.prepare();
        if (c.node_options) setenv("NODE_OPTIONS", c.node_options->c_str(), 1);
        else unsetenv("NODE_OPTIONS");
        const auto done = add_channel_account(app, "slack", "w", json{{"appToken", app_token}, {"botToken", bot}});
        ASSERT_TRUE(done) << c.road << ": " << done.error();
        const auto run = records("cli").back();
        EXPECT_EQ(run["argv"], json({"channels", "add", "--channel=slack", "--account=w", "--bot-token=" + bot,
                                     "--app-token=" + app_token}))
            << c.road;
        ASSERT_TRUE(run["cmdline"].is_array()) << c.road << ": " << run;
        const auto cmdline = run["cmdline"].dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_NE(cmdline.find("--account=w"), std::string::npos) << c.road << ": " << cmdline;
        for (const auto& piece : distinct) EXPECT_EQ(cmdline.find(piece), std::string::npos) << c.road << ": " << cmdline;
        EXPECT_TRUE(run["env"]["KESTRUN_CLI_SECRET_ARGS"].is_null()) << c.road << ": " << run["env"];
        if (c.node_options) {
            EXPECT_TRUE(run["env"]["NODE_OPTIONS"].get<std::string>().starts_with(*c.node_options + " --import="))
                << run["env"]["NODE_OPTIONS"];
        }

        // Without tokens the run is as it always was: no preload, no variable.
        ASSERT_TRUE(remove_channel_account(app, "slack", "w")) << c.road;
        const auto plain = records("cli").back();
        EXPECT_EQ(plain["execArgv"], json::array()) << c.road;
        EXPECT_EQ(plain["env"]["NODE_OPTIONS"], c.node_options ? json(*c.node_options) : json(nullptr)) << c.road;
        EXPECT_EQ(plain["cmdline"].size(), 2 + plain["argv"].size()) << c.road << ": " << plain["cmdline"];
    }
    if (user_node_options) setenv("NODE_OPTIONS", user_node_options->c_str(), 1);
    else unsetenv("NODE_OPTIONS");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cli_runs().size(), 4u);
    for (const auto& piece : distinct) {
        EXPECT_EQ(err.find(piece), std::string::npos) << err;
        for (const auto& entry : fs::recursive_directory_iterator(tmp())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(slurp(entry.path()).find(piece), std::string::npos) << entry.path();
        }
        for (const auto& [name, payload] : events->texts()) EXPECT_EQ(payload.find(piece), std::string::npos) << name;
    }
}

// The gateway's command line takes channel tokens only as options of its process.argv, so
// what can leak is its answer: a gateway that echoes a token (its own error text, a token it read
// from the configuration) hands the page and the logs the mask instead.
TEST_F(ChannelAccountsTest, TokensTheGatewayEchoesReachThePageMasked) {
    install_gateway();
    auto events = std::make_shared<RecordingEmitter>();
    const App app{events};
    const std::string given = "5550001:AAH-given-on-the-command-line";
    const std::string stored = "xoxb-stored-in-the-configuration-42";
    const std::string at_channel = "slack-app-level-secret-77";
    write_text(config(), json{{"channels",
                               {{"telegram", {{"accounts", {{"a", {{"botToken", stored}}}}}}},
                                {"slack", {{"appToken", at_channel}, {"accounts", json::array({{{"id", "w"}}})}}}}}}
                             .dump());
    struct Case {
        const char* key;
        std::string echoed;
        std::function<Status()> run;
        std::string error;
    } cases[] = {
        {"CHANNELS_ADD", given, [&] { return add_channel_account(app, "telegram", "b", json{{"botToken", given}}); },
         "Failed to add channel: 401 for token ********\n"},
        {"CHANNELS_REMOVE", stored, [&] { return remove_channel_account(app, "telegram", "a"); },
         "Failed to remove channel: 401 for token ********\n"},
        {"CHANNELS_LOGOUT", at_channel, [&] { return channel_logout(app, "slack", "w"); },
         "Failed to logout: 401 for token ********\n"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        scenario({{std::string("CLI_EXIT_") + c.key, 1}, {std::string("CLI_STDERR_") + c.key, "401 for token " + c.echoed + "\n"}});
        const auto done = c.run();
        ASSERT_FALSE(done) << c.key;
        EXPECT_EQ(done.error(), c.error) << c.key;
        gateway_log(app, "error", done.error());
    }
    const auto err = ::testing::internal::GetCapturedStderr();
    for (const auto& secret : {given, stored, at_channel}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
        for (const auto& entry : fs::recursive_directory_iterator(tmp())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
        }
        for (const auto& [name, payload] : events->texts()) EXPECT_EQ(payload.find(secret), std::string::npos) << name;
    }
    // The token still went to the gateway, among its arguments (the only way it takes one).
    EXPECT_EQ(records("cli").front()["argv"].back(), "--bot-token=" + given);
}

TEST_F(ChannelAccountsTest, LogoutDeniesThePluginAndDropsThePanelEntry) {
    install_gateway();
    const auto panel_channels = state() / "panel-channels.json";
    write_text(config(), R"({"plugins":{"entries":{"telegram":{"enabled":true},"slack":{"enabled":true}}},"x":1})");
    write_text(panel_channels, R"(["slack","telegram","telegram"])");
    ASSERT_TRUE(channel_logout(app, "telegram", "a"));
    EXPECT_EQ(slurp(config()),
              "{\n  \"plugins\": {\n    \"deny\": [\n      \"telegram\"\n    ],\n    \"entries\": {\n      \"slack\": {\n"
              "        \"enabled\": true\n      },\n      \"telegram\": {\n        \"enabled\": false\n      }\n    }\n"
              "  },\n  \"x\": 1\n}");
    EXPECT_TRUE(fs::exists(config_backup_path(config())));
    EXPECT_EQ(json::parse(slurp(panel_channels)), json({"slack", "telegram"}));

    // Already denied, no entry: the configuration stays as it is.
    write_text(config(), R"({"plugins":{"deny":["telegram"],"entries":{}}})");
    const auto before = inode(config());
    ASSERT_TRUE(channel_logout(app, "telegram", std::nullopt));
    EXPECT_EQ(inode(config()), before);
    EXPECT_EQ(json::parse(slurp(panel_channels)), json({"slack"}));

    // No plugins object: nothing written there; an unusable panel file stays as it is.
    write_text(config(), R"({"channels":{}})");
    write_text(panel_channels, R"(["slack",3])");
    const auto config_inode = inode(config());
    const auto panel_inode = inode(panel_channels);
    ASSERT_TRUE(channel_logout(app, "slack", std::nullopt));
    EXPECT_EQ(inode(config()), config_inode);
    EXPECT_EQ(inode(panel_channels), panel_inode);

    // A failed gateway logout changes neither file.
    write_text(config(), R"({"plugins":{}})");
    scenario({{"CLI_EXIT_CHANNELS_LOGOUT", 1}});
    EXPECT_FALSE(channel_logout(app, "discord", std::nullopt));
    EXPECT_EQ(slurp(config()), R"({"plugins":{}})");
    // An unparsable configuration after a successful logout: silent, file untouched.
    scenario(json::object());
    write_text(config(), "{oops");
    EXPECT_TRUE(channel_logout(app, "discord", std::nullopt));
    EXPECT_EQ(slurp(config()), "{oops");
}

}  // namespace
}  // namespace kestrun::config
