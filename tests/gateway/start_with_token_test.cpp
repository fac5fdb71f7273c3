// A start with the service token, as the page asks for it through the loopback transport:
// the ensure pass writes the service's provider, channel and defaults before the gateway
// (here a sandbox that cannot start) is launched.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/token_golden.h"
#include "gateway/run_mode.h"
#include "gateway_fixture.h"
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

}  // namespace
}  // namespace kestrun::gateway
