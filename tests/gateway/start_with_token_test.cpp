// A start with the service token, as the page asks for it through the loopback transport:
// the ensure pass writes the service's provider, channel and defaults before the gateway
// (here a sandbox that cannot start) is launched.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/token_golden.h"
#include "gateway/desired_state.h"
#include "gateway/run_mode.h"
#include "gateway_fixture.h"
#include "shell/secrets.h"
#include "support/loopback_panel.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;

class StartWithTokenTest : public testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        setenv("TZ", "Europe/Berlin", 1);
        setenv("KESTRUN_SERVICE_BASE_URL", "https://svc.example", 1);
        // No QEMU, whatever the machine has installed.
        setenv("KESTRUN_QEMU_SYSTEM_PATH", (root / "no-qemu" / "qemu-system-x86_64").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TZ");
        unsetenv("KESTRUN_SERVICE_BASE_URL");
        unsetenv("KESTRUN_QEMU_SYSTEM_PATH");
        GatewayTest::TearDown();
    }
};

TEST_F(StartWithTokenTest, TheEnsurePassWritesTheGoldenConfiguration) {
    const fs::path state = home() / ".drumvale";
    testing::lay_out_token_golden_input(state);
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));

    testing::LoopbackPanel panel;
    const auto answer = panel.invoke("start_gateway", {{"kestrunToken", testing::kGoldenServiceToken}}, 30);
    EXPECT_EQ(answer, (json{{"ok", false}, {"error", "Failed to start sandbox VM: QEMU not installed. Please install sandbox runtime first."}}));

    EXPECT_EQ(testing::with_scratch_placeholder(slurp(state / "drumvale.json"), root), testing::token_golden_output());
}

// The start and the restart take the service token first: it is masked from then on,
// before the ensure pass writes it where the gateway reads it (and may print it).
TEST_F(StartWithTokenTest, AStartAndARestartMaskTheServiceToken) {
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    testing::LoopbackPanel panel;
    // Tokens with no piece in common: each stays masked for the rest of the process.
    for (const auto& [command, token] : {std::pair<std::string, std::string>{"start_gateway", "svc-first-Qm4t7Wz1"},
                                         {"restart_gateway", "jwt-other-Hx8k2Lp5"}}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(mask_secrets("key " + token), "key " + token);
        const auto answer = panel.invoke(command, {{"kestrunToken", token}}, 30);
        EXPECT_EQ(answer["ok"], false) << answer.dump();  // no QEMU here: the machine cannot start
        EXPECT_NE(slurp(home() / ".drumvale" / "drumvale.json").find(token), std::string::npos);
        EXPECT_EQ(mask_secrets("key " + token), fmt::format("key {}", kSecretMask));
    }
}

// A service token too long to be masked is refused on every road that hands one to the
// gateway, with the account switch's words, before anything is written or stopped: no file
// takes it, so the gateway never prints it.
TEST_F(StartWithTokenTest, AnOverlongTokenIsRefusedOnEveryRoadBeforeAnythingIsWritten) {
    const fs::path config = home() / ".drumvale" / "drumvale.json";
    write_text(config, R"({"gateway":{"auth":{"token":"gw-before-1b2c3d"}}})");
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    write_desired_state("running");
    std::string token;
    for (size_t i = 0; token.size() <= 16 * 1024; ++i) token += fmt::format("{:x}.", i * 2654435761u);
    token.resize(16 * 1024 + 1);
    testing::LoopbackPanel panel;
    for (const char* command : {"start_gateway", "restart_gateway", "initialize_drumvale_config"}) {
        SCOPED_TRACE(command);
        const auto answer = panel.invoke(command, {{"kestrunToken", token}}, 30);
        EXPECT_EQ(answer, (json{{"ok", false}, {"error", "The service token is too long (16385 bytes; at most 16384)"}}));
        EXPECT_EQ(slurp(config), R"({"gateway":{"auth":{"token":"gw-before-1b2c3d"}}})");
        EXPECT_EQ(read_desired_state(), "running");
    }
}

}  // namespace
}  // namespace kestrun::gateway
