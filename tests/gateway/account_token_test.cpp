// The running gateway follows the account signed in: Close Wallet and another account's
// sign-in leave the gateway's files with that account's token (or none) at once, and the
// gateway that read the earlier token is restarted, its desired state kept "running".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway/account_token.h"
#include "gateway/desired_state.h"
#include "gateway/probes.h"
#include "gateway/start.h"
#include "gateway/stop.h"
#include "gateway/token.h"
#include "gateway/tracked_gateway.h"
#include "gateway_fixture.h"
#include "shell/secrets.h"
#include "support/loopback_panel.h"

namespace kestrun::gateway {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using namespace std::chrono_literals;

constexpr const char* kFirst = "tok-first-account-5d2a";
constexpr const char* kSecond = "tok-second-account-c81f";
constexpr const char* kSecondFresh = "tok-second-account-fresh-07aa";
constexpr const char* kSecondAccount = "0xb2b2";

class AccountTokenTest : public testing::NativeGatewayTest {
protected:
    // Every file under the gateway's state folder that holds `text`.
    std::vector<std::string> files_holding(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(home() / ".drumvale")) {
            if (entry.is_regular_file() && slurp(entry.path()).find(text) != std::string::npos)
                found.push_back(entry.path().filename().string());
        }
        return found;
    }
};

TEST_F(AccountTokenTest, CloseWalletThenAnotherAccountRestartsTheGatewayWithOnlyThatToken) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    ASSERT_TRUE(gateway::start_gateway(app, std::nullopt, std::string(kFirst)));
    const auto first = answering_gateway();
    ASSERT_TRUE(first) << debug_log_text();

    // Close Wallet: no token left anywhere, the gateway restarted without it.
    testing::LoopbackPanel panel;
    const auto closed = panel.invoke("switch_gateway_account", json::object(), 60);
    ASSERT_EQ(closed, (json{{"ok", true}, {"value", {{"changed", true}, {"restarted", true}}}})) << debug_log_text();
    EXPECT_EQ(files_holding(kFirst), std::vector<std::string>{});
    const auto tokenless = answering_gateway();
    ASSERT_TRUE(tokenless);
    EXPECT_NE(*tokenless, *first);
    EXPECT_EQ(read_desired_state(), "running");

    // The second account signs in: its token everywhere the start put the first's.
    const auto signed_in = panel.invoke("switch_gateway_account", {{"kestrunToken", kSecond}, {"account", kSecondAccount}}, 60);
    ASSERT_EQ(signed_in, (json{{"ok", true}, {"value", {{"changed", true}, {"restarted", true}}}}));
    const auto second = answering_gateway();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *tokenless);
    const auto config = json::parse(slurp(home() / ".drumvale" / "drumvale.json"));
    EXPECT_EQ(config["channels"]["kestrun"]["jwt"], kSecond);
    EXPECT_EQ(config["models"]["providers"]["kestrun"]["apiKey"], kSecond);
    EXPECT_EQ(config["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"], kSecond);
    EXPECT_EQ(files_holding(kFirst), std::vector<std::string>{});
    EXPECT_EQ(read_desired_state(), "running");

    // The same token again (another tab, a repeated call): nothing changes, nothing restarts.
    const auto again = panel.invoke("switch_gateway_account", {{"kestrunToken", kSecond}, {"account", kSecondAccount}}, 60);
    EXPECT_EQ(again, (json{{"ok", true}, {"value", {{"changed", false}, {"restarted", false}}}}));
    EXPECT_EQ(answering_gateway(), second);

    // The same account signs in again after a reload with a fresh token: written, no restart.
    const auto fresh = panel.invoke("switch_gateway_account", {{"kestrunToken", kSecondFresh}, {"account", "0xB2B2"}}, 60);
    EXPECT_EQ(fresh, (json{{"ok", true}, {"value", {{"changed", true}, {"restarted", false}}}}));
    EXPECT_EQ(json::parse(slurp(home() / ".drumvale" / "drumvale.json"))["channels"]["kestrun"]["jwt"], kSecondFresh);
    EXPECT_EQ(answering_gateway(), second);
}

TEST_F(AccountTokenTest, AStoppedGatewayOnlyHasItsFilesChanged) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    ASSERT_TRUE(gateway::start_gateway(app, std::nullopt, std::string(kFirst)));
    ASSERT_TRUE(answering_gateway());
    (void)stop_gateway();
    const auto follow = follow_account_in_gateway(app, std::string(kSecond), std::string(kSecondAccount));
    ASSERT_TRUE(follow) << follow.error();
    EXPECT_TRUE(follow->changed);
    EXPECT_FALSE(follow->restarted);
    EXPECT_FALSE(gateway_port_answers());
    EXPECT_EQ(read_desired_state(), "stopped");
    EXPECT_EQ(files_holding(kFirst), std::vector<std::string>{});
}

// A file of the gateway that cannot be read never leaves the bot on one account and the
// files on another. An unreadable json.bak is replaced by a copy of the configuration just
// written; a container copy that cannot be read is left as it is and named in the answer,
// but the bot is still restarted for the account its configuration now names.
TEST_F(AccountTokenTest, AnUnreadableCopyLeavesTheBotWorkingAsTheConfigurationsAccount) {
    if (gateway_port_answers()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    ASSERT_TRUE(gateway::start_gateway(app, std::nullopt, std::string(kFirst)));
    const auto first = answering_gateway();
    ASSERT_TRUE(first) << debug_log_text();
    const auto config_file = home() / ".drumvale" / "drumvale.json";
    const auto backup = home() / ".drumvale" / "drumvale.json.bak";
    testing::write_text(backup, std::string("\xFF\xFE{\"channels\": {\"kestrun\": {\"jwt\": \"") + kFirst + "\"}}");
    fs::permissions(backup, fs::perms::none);

    testing::LoopbackPanel panel;
    // (An account no other test follows: the account followed is the process's.)
    const auto signed_in = panel.invoke("switch_gateway_account", {{"kestrunToken", kSecond}, {"account", "0xd4d4"}}, 60);
    ASSERT_EQ(signed_in, (json{{"ok", true}, {"value", {{"changed", true}, {"restarted", true}}}})) << debug_log_text();
    const auto second = answering_gateway();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(json::parse(slurp(config_file))["channels"]["kestrun"]["jwt"], kSecond);
    EXPECT_EQ(slurp(backup), slurp(config_file)) << "the backup is a copy of the configuration again";
    EXPECT_EQ(files_holding(kFirst), std::vector<std::string>{});

    // A container folder of its own whose drumvale.json cannot be read.
    constexpr const char* kThird = "tok-third-account-e93b";
    const auto container = root / "container";
    testing::write_text(container / "drumvale.json", "\xFF not a configuration");
    ScopedEnv dir("DRUMVALE_CONFIG_DIR", container.string());
    const auto third = panel.invoke("switch_gateway_account", {{"kestrunToken", kThird}, {"account", "0xc3c3"}}, 60);
    ASSERT_EQ(third["ok"], false);
    const std::string error = third["error"];
    EXPECT_TRUE(error.starts_with("The gateway follows the account; a file was left as it was: ")) << error;
    EXPECT_NE(error.find((container / "drumvale.json").string()), std::string::npos) << error;
    const auto restarted = answering_gateway();
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *second) << "the bot follows the configuration although a copy was left";
    EXPECT_EQ(json::parse(slurp(config_file))["models"]["providers"]["kestrun"]["apiKey"], kThird);
    EXPECT_EQ(slurp(container / "drumvale.json"), "\xFF not a configuration");
    EXPECT_EQ(read_desired_state(), "running");
}

// A token longer than any service token is refused before anything changes.
TEST_F(AccountTokenTest, AnOverlongTokenIsRefusedAndChangesNothing) {
    make_install_root("--full");
    const auto config_file = home() / ".drumvale" / "drumvale.json";
    testing::write_text(config_file, json{{"channels", {{"kestrun", {{"jwt", kFirst}}}}}}.dump());
    const auto before = slurp(config_file);
    struct Case {
        std::size_t length;
        bool refused;
    };
    for (const auto& c : {Case{1024 * 1024, true}, Case{16 * 1024 + 1, true}, Case{16 * 1024, false}}) {
        SCOPED_TRACE(c.length);
        const std::string token(c.length, 'k');
        const auto follow = follow_account_in_gateway(app, token, std::string(kSecondAccount));
        ASSERT_EQ(!follow, c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(follow.error(), fmt::format("The service token is too long ({} bytes; at most 16384)", c.length));
        EXPECT_EQ(slurp(config_file), before);
    }
    EXPECT_EQ(json::parse(slurp(config_file))["channels"]["kestrun"]["jwt"], std::string(16 * 1024, 'k'));
}

// A replaced service token stays masked for the rest of the panel's run: the gateway that
// used it, its log and the gateway's own log files may quote it any time later. The token
// the panel found in the configuration at its start is kept so too, and a token coming
// back changes nothing.
TEST_F(AccountTokenTest, ReplacedTokensStayMaskedHoweverOftenTheAccountChanges) {
    const auto config_file = home() / ".drumvale" / "drumvale.json";
    const auto token = [](int n) { return fmt::format("tok-kept-{}-a83f6c2e", n); };
    testing::write_text(config_file, json{{"channels", {{"kestrun", {{"jwt", token(0)}}}}},
                                          {"models", {{"providers", {{"kestrun", {{"apiKey", token(0)}}}}}}}}.dump());
    register_gateway_secrets();  // as the panel does when it starts
    const auto masked = [&](int n) { return mask_secrets("saw " + token(n)) == "saw ********"; };
    ASSERT_TRUE(masked(0));
    for (const int to : {1, 2, 3, 4, 2, 5, 6, 7}) {
        SCOPED_TRACE(to);
        const auto follow = follow_account_in_gateway(app, token(to), fmt::format("0x1e7{}", to));
        ASSERT_TRUE(follow) << follow.error();
        for (int n = 0; n <= to; ++n) EXPECT_TRUE(masked(n)) << n;
    }
}

}  // namespace
}  // namespace kestrun::gateway
