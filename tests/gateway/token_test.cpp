#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/container_dir.h"
#include "gateway/token.h"
#include "gateway_fixture.h"
#include "shell/secrets.h"

namespace kestrun::gateway {
namespace {

using testing::write_text;
using namespace std::chrono_literals;

class TokenTest : public testing::GatewayTest {};

TEST_F(TokenTest, ContainerEntryWinsThenTheFixedConfigurationFile) {
    struct Case {
        const char* name;
        std::optional<std::string> tokens_file;                 // ~/.drumvale/.panel-tokens.json
        std::optional<std::string> config;                      // ~/.drumvale/drumvale.json
        std::optional<std::string> expected;
    } cases[] = {
        {"container entry wins", R"({"drumvale-gateway":"from-container"})", R"({"gateway":{"auth":{"token":"cfg"}}})",
         "from-container"},
        {"empty entry is a token", R"({"drumvale-gateway":""})", R"({"gateway":{"auth":{"token":"cfg"}}})", ""},
        {"other entries only", R"({"other":"x"})", R"({"gateway":{"auth":{"token":"cfg"}}})", "cfg"},
        {"entry not text", R"({"drumvale-gateway":5})", R"({"gateway":{"auth":{"token":"cfg"}}})", "cfg"},
        {"broken token file", "{", R"({"gateway":{"auth":{"token":"cfg"}}})", "cfg"},
        {"configuration text", std::nullopt, R"({"gateway":{"auth":{"token":"cfg"}}})", "cfg"},
        {"number", std::nullopt, R"({"gateway":{"auth":{"token":5}}})", std::nullopt},
        {"null", std::nullopt, R"({"gateway":{"auth":{"token":null}}})", std::nullopt},
        {"auth not object", std::nullopt, R"({"gateway":{"auth":"x"}})", std::nullopt},
        {"json5 syntax", std::nullopt, "{gateway:{auth:{token:'x'}}}", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(home() / ".drumvale", ec);
        if (c.tokens_file) write_text(home() / ".drumvale/.panel-tokens.json", *c.tokens_file);
        if (c.config) write_text(home() / ".drumvale/drumvale.json", *c.config);
        write_text(home() / ".drumvale/.panel-run-mode", "container");
        EXPECT_EQ(read_gateway_token(), c.expected) << c.name;
    }
}

// A container entry left behind must not replace the native gateway's token (its chats
// would be refused): the entry counts only in the run mode "container".
TEST_F(TokenTest, ContainerEntryCountsOnlyInContainerMode) {
    write_text(home() / ".drumvale/.panel-tokens.json", R"({"drumvale-gateway":"stale"})");
    write_text(home() / ".drumvale/drumvale.json", R"({"gateway":{"auth":{"token":"native"}}})");
    for (const char* mode : {"", "native", "sandbox", "containers"}) {
        write_text(home() / ".drumvale/.panel-run-mode", mode);
        EXPECT_EQ(read_gateway_token(), "native") << mode;
    }
    write_text(home() / ".drumvale/.panel-run-mode", "container\n");
    EXPECT_EQ(read_gateway_token(), "stale");
}

// The gateway runs with the configuration the state-directory rule finds; its token is
// the one chat must present, also when that file is not ~/.drumvale/drumvale.json.
TEST_F(TokenTest, ThenTheConfigurationTheStateDirectoryRuleFinds) {
    write_text(home() / ".drumvale/drumvale.json5", R"({"gateway":{"auth":{"token":"j5"}}})");
    EXPECT_EQ(read_gateway_token(), "j5");

    write_text(root / "state/drumvale.json", R"({"gateway":{"auth":{"token":"state"}}})");
    setenv("DRUMVALE_STATE_DIR", (root / "state").c_str(), 1);
    EXPECT_EQ(read_gateway_token(), "state");

    // The fixed file still comes first when it holds a token.
    write_text(home() / ".drumvale/drumvale.json", R"({"gateway":{"auth":{"token":"fixed"}}})");
    EXPECT_EQ(read_gateway_token(), "fixed");
    // One without a token, or unreadable, leaves the word to the state directory's file.
    for (const char* text : {R"({"gateway":{}})", "{"}) {
        write_text(home() / ".drumvale/drumvale.json", text);
        EXPECT_EQ(read_gateway_token(), "state") << text;
    }
    write_text(root / "state/drumvale.json", R"({"gateway":{"auth":{"token":7}}})");
    EXPECT_EQ(read_gateway_token(), std::nullopt);
}

TEST_F(TokenTest, TokenFileFollowsTheContainerConfigDirectory) {
    write_text(root / "cfg/.panel-tokens.json", R"({"drumvale-gateway":"moved"})");
    write_text(root / "cfg/.panel-run-mode", "container");
    setenv("DRUMVALE_CONFIG_DIR", (root / "cfg").c_str(), 1);
    EXPECT_EQ(config::container_config_dir(), root / "cfg");
    EXPECT_EQ(read_gateway_token(), "moved");
    EXPECT_EQ(config::read_container_token("absent"), std::nullopt);
}

// A registration whose index is being built holds up neither the reading of a gateway token
// the panel knows (get_gateway_token, which remembers it) nor a scan: both go on with the
// index in place. A token it learns meanwhile waits for an index that holds it, so it is
// masked in every line written once the reading returns.
TEST_F(TokenTest, ARegistrationBeingIndexedHoldsUpNeitherAKnownTokenNorAScan) {
    const std::string token = "gw-held-up-9c4e1a7b", fresh = "gw-fresh-while-held-71d3e0",
                      registered = "registered-while-held-4f2d";
    const auto config = [&](const std::string& t) {
        write_text(home() / ".drumvale/drumvale.json", json{{"gateway", {{"auth", {{"token", t}}}}}}.dump());
    };
    config(token);
    ASSERT_EQ(read_gateway_token(), token);  // known from now on
    std::promise<void> entered, release;
    auto building = entered.get_future();
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    set_index_build_hook([&] {
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait();
    });
    std::thread registering([&] { EXPECT_TRUE(register_secret(registered)); });
    ASSERT_EQ(building.wait_for(30s), std::future_status::ready);
    auto meanwhile = std::async(std::launch::async, [&] {
        auto read = read_gateway_token();
        return std::pair(read, mask_secrets("x " + registered));
    });
    const bool went_on = meanwhile.wait_for(30s) == std::future_status::ready;
    // A token first read now: the line written right after the reading hides it.
    config(fresh);
    auto learning = std::async(std::launch::async, [&] {
        auto read = read_gateway_token();
        return std::pair(read, mask_secrets("y " + fresh));
    });
    const bool learnt_at_once = learning.wait_for(200ms) == std::future_status::ready;
    release.set_value();
    registering.join();
    set_index_build_hook({});
    ASSERT_TRUE(went_on) << "a call waited for another's index";
    const auto [read, scanned] = meanwhile.get();
    EXPECT_EQ(read, token);
    EXPECT_EQ(scanned, "x " + registered) << "scanned with the index in place";
    const auto [read_fresh, line] = learning.get();
    EXPECT_EQ(read_fresh, fresh);
    EXPECT_EQ(line, "y ********") << (learnt_at_once ? "answered before its token was masked" : "");
    EXPECT_EQ(mask_secrets("a " + registered + " b " + token), "a ******** b ********");
    unregister_secret(registered);
}

}  // namespace
}  // namespace kestrun::gateway
