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
#include "gateway/tracked_gateway.h"
#include "gateway_fixture.h"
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

class AccountTokenTest : public testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto t = gateway_timings();
        t.start_port_probe = 2s;
        t.spawn_check_delay = 50ms;
        t.spawn_check_probe = 300ms;
        t.restart_pause = 10ms;
        set_gateway_timings(t);
        base_.emplace("KESTRUN_SERVICE_BASE_URL", "https://svc.example");
        path_.emplace("PATH", "/usr/bin:/bin");
        record_.emplace("FAKE_GW_RECORD", record().string());
    }
    void TearDown() override {
        stop_gateway_processes(nullptr);
        record_.reset();
        path_.reset();
        base_.reset();
        GatewayTest::TearDown();
    }

    // The pid of this panel's gateway once it answers on its port.
    std::optional<int> answering_gateway() {
        for (int i = 0; i < 300; ++i) {
            if (check_gateway_ready(kGatewayPort).value_or(false)) {
                if (auto tracked = live_tracked_gateway()) return static_cast<int>(tracked->run.pid);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Every file under the gateway's state folder that holds `text`.
    std::vector<std::string> files_holding(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(home() / ".drumvale")) {
            if (entry.is_regular_file() && slurp(entry.path()).find(text) != std::string::npos)
                found.push_back(entry.path().filename().string());
        }
        return found;
    }

    App app;

private:
    std::optional<ScopedEnv> base_, path_, record_;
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

}  // namespace
}  // namespace kestrun::gateway
