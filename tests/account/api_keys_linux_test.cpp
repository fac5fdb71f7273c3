// The API keys' file mode and a process without a Secret Service: Linux's own.
#include <gtest/gtest.h>

#include "account/api_keys.h"
#include "api_keys_fixture.h"
#include "support/keyring_env.h"

namespace kestrun::account {
namespace {

class SaveApiKeyOnLinuxTest : public PanelConfigTest {};

TEST_F(SaveApiKeyOnLinuxTest, TheFileIsTheOwnersOnly) {
    ASSERT_TRUE(save_user_api_key("openai", "sk-first-key-0001", "0xWallet", test_encryption(), at(0)));
    EXPECT_EQ(mode(file()), 0600u);
}

// No Secret Service on the bus: saving fails, nothing is written, the key is not echoed.
class ApiKeyWithoutStore : public PanelConfigTest {
protected:
    void SetUp() override {
        PanelConfigTest::SetUp();
        if (testing::secret_service_connection_cached()) GTEST_SKIP() << "needs a process without a Secret Service";
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    }
};

TEST_F(ApiKeyWithoutStore, SavingFailsWithTheEncryptionText) {
    write_file("{}");
    auto [ok, answer] = call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "sk-never-shown"}, {"walletAddress", "0x1"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.get<std::string>().starts_with("Failed to encrypt API key: ")) << answer;
    EXPECT_EQ(answer.get<std::string>().find("sk-never-shown"), std::string::npos);
    EXPECT_EQ(file_text(), "{}");
}

}  // namespace
}  // namespace kestrun::account
