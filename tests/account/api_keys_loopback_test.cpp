#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "host/app_context.h"
#include "host/loopback_server.h"
#include "support/keyring_env.h"

namespace kestrun {
namespace {

// The API-key commands as the page reaches them: through the loopback transport, with a
// private Secret Service behind the key store.
class ApiKeysOverLoopback : public testing::KeyringEnv {};

TEST_F(ApiKeysOverLoopback, SaveListPreferAndDeleteAnswerThroughTheTransport) {
    auto context = host::build_app_context(host::embedded_frontend());
    ASSERT_TRUE(context) << context.error();
    std::promise<void> ready;
    host::LoopbackOptions options;
    options.on_ready = [&ready](const std::string&) { ready.set_value(); };
    host::LoopbackServer server(*context, options);
    std::thread serving([&] { server.run(); });
    ready.get_future().wait();

    auto invoke = [&](const std::string& cmd, json args = json::object()) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(30);
        auto reply = client.Post("/__bridge/invoke", {{"X-Kestrun-Key", server.key()}},
                                 json({{"cmd", cmd}, {"args", args}}).dump(), "application/json");
        return reply && reply->status == 200 ? json::parse(reply->body) : json("no reply");
    };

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

    server.stop(0);
    serving.join();
}

}  // namespace
}  // namespace kestrun
