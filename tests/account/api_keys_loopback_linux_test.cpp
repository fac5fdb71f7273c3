#include <gtest/gtest.h>

#include "support/keyring_env.h"
#include "support/loopback_panel.h"

namespace kestrun {
namespace {

// The API-key commands as the page reaches them: through the loopback transport, with a
// private Secret Service behind the key store.
class ApiKeysOverLoopback : public testing::KeyringEnv {};

TEST_F(ApiKeysOverLoopback, SaveListPreferAndDeleteAnswerThroughTheTransport) {
    testing::LoopbackPanel panel;
    auto invoke = [&](const std::string& cmd, json args = json::object()) { return panel.invoke(cmd, args, 30); };

    EXPECT_EQ(invoke("get_api_preference"), (json{{"ok", true}, {"value", "smart-routing"}}));
    EXPECT_EQ(invoke("save_user_api_key", {{"provider", "openai"}, {"apiKey", "sk-live-abcdef123456"},
                                           {"walletAddress", "0xAbC"}}),
              (json{{"ok", true}, {"value", nullptr}}));
    auto keys = invoke("get_user_api_keys");
    ASSERT_EQ(keys["ok"], true) << keys.dump();
    ASSERT_EQ(keys["value"].size(), 1u);
    EXPECT_EQ(keys["value"][0]["provider"], "openai");
    EXPECT_EQ(keys.dump().find("abcdef123"), std::string::npos) << "only a preview leaves the panel";

    EXPECT_EQ(invoke("set_api_preference", {{"preference", "openai"}})["ok"], true);
    EXPECT_EQ(invoke("get_api_preference")["value"], "openai");
    EXPECT_EQ(invoke("delete_user_api_key", {{"keyId", keys["value"][0]["id"]}})["ok"], true);
    EXPECT_EQ(invoke("get_user_api_keys")["value"], json::array());
    auto apis = invoke("get_supported_apis");
    EXPECT_EQ(apis["ok"], true);
    EXPECT_EQ(apis["value"].size(), 9u);
    EXPECT_EQ(invoke("save_user_api_key", {{"provider", "openai"}})["error"],
              "invalid args `apiKey` for command `save_user_api_key`: command save_user_api_key missing required key "
              "apiKey");
}

}  // namespace
}  // namespace kestrun
