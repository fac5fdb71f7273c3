/*
 * Pins down the catalogue of supported APIs, the skills a gateway configuration switches on, and
 * the keys those skills still lack. The missing-key tests combine two inputs: the gateway's
 * configuration says which skills are on, and the panel's file says which providers have a key.
 * Most checks run a command by name and compare its JSON answer; one test sends commands through a
 * real dispatcher, and the skill rules are also tried directly on parsed documents.
 */
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "account/api_catalogue.h"
#include "account/api_keys.h"
#include "api_keys_fixture.h"
#include "app/commands.h"

namespace kestrun::account {
namespace {

// The answer expected whenever a configuration does not narrow the built-ins.
const std::vector<std::string> kBuiltins = {"web-search", "web-fetch", "file-edit", "bash",  "computer-use",
                                            "memory",     "todos",     "calendar",  "email"};

TEST(SupportedApis, NineEntriesInTableOrder) {
    auto [ok, apis] = call("get_supported_apis");
    ASSERT_TRUE(ok);
    std::vector<std::string> ids;
    for (const auto& api : apis) {
        ids.push_back(api["id"]);
        EXPECT_EQ(api["provider"], api["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "openai", "google", "deepseek", "wavespeed", "flux", "doubao",
                                             "xai", "moonshot"}));
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(apis[0].dump(),
              R"({"id":"anthropic","name":"Anthropic","provider":"anthropic","description":"Claude 4.5 系列模型",)"
              R"("category":"llm","models":["claude-haiku-4-5","claude-sonnet-4-5","claude-opus-4-5"]})");
    // A provider without a list of models answers null, not an empty array.
    EXPECT_EQ(apis[4].dump(),
              R"({"id":"wavespeed","name":"WaveSpeed","provider":"wavespeed","description":"图像和视频生成",)"
              R"("category":"image","models":null})");
    EXPECT_EQ(apis[6]["name"], "豆包 (Doubao)");
    EXPECT_EQ(apis[6]["models"].size(), 4u);
    EXPECT_EQ(apis[8]["description"], "月之暗面 Kimi K2.5 模型");
}

TEST_F(PanelConfigTest, ApiKeyCommandsAnswerThroughTheDispatcher) {
    // The rows run in order on one configuration: the preference is read before the second row
    // changes it, so the first sees the default. Deleting an id that was never stored still
    // answers null.
    Dispatcher dispatcher(command_table());
    for (auto [name, args, answer] : {std::tuple<std::string, json, std::string>{"get_api_preference", json::object(), R"("smart-routing")"},
                                      {"set_api_preference", {{"preference", "x"}}, "null"},
                                      {"get_user_api_keys", json::object(), "[]"},
                                      {"delete_user_api_key", {{"keyId", "none"}}, "null"},
                                      {"get_missing_api_keys", json::object(), "[]"}}) {
        const auto* spec = command_table().find(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->mode, Mode::Async) << name;
        std::promise<std::pair<bool, std::string>> reply;
        Call c;
        c.name = name;
        c.args = args;
        c.reply = ReplyChannel([&](bool ok, std::string text) { reply.set_value({ok, std::move(text)}); });
        dispatcher.dispatch(std::move(c));
        // Waiting here lets the reply come from another thread, and keeps `reply`, which the
        // callback holds by reference, alive until it has been used. A command that never replied
        // would hang the test.
        EXPECT_EQ(reply.get_future().get(), std::make_pair(true, answer)) << name;
    }
    EXPECT_NE(command_table().find("save_user_api_key"), nullptr);
    EXPECT_NE(command_table().find("get_supported_apis"), nullptr);
}

// The built-ins are narrowed only when "allowBundled" holds at least one string: [] and [1,2]
// leave all nine, while ["email",3,"bash","not-builtin"] leaves two, the number and the unknown
// name being dropped. An entry is off only when "enabled" is the boolean false; "false", 0 and a
// value that is no object leave it on.
TEST(EnabledSkills, EntriesThenTheAllowedBuiltins) {
    struct Case {
        std::string document;
        std::vector<std::string> enabled;
    } cases[] = {
        {"null", kBuiltins},
        {"{}", kBuiltins},
        {R"({"skills":[]})", kBuiltins},
        {R"({"skills":{"entries":[1],"allowBundled":"bash"}})", kBuiltins},
        {R"({"skills":{"allowBundled":[]}})", kBuiltins},
        {R"({"skills":{"allowBundled":[1,2]}})", kBuiltins},
        {R"({"skills":{"allowBundled":["bash"]}})", {"bash"}},
        {R"({"skills":{"allowBundled":["email",3,"bash","not-builtin"]}})", {"bash", "email"}},
        {R"({"skills":{"entries":{"notion":{},"hue":{"enabled":false},"a":{"enabled":"false"},"b":{"enabled":0},)"
         R"("c":"text","d":null,"e":{"enabled":true}},"allowBundled":["memory"]}})",
         {"a", "b", "c", "d", "e", "memory", "notion"}},
        {R"({"skills":{"entries":{"bash":{},"memory":{"enabled":false}},"allowBundled":["bash","memory"]}})",
         {"bash", "memory"}},  // a switched-off entry is still an allowed built-in
    };
    for (const auto& c : cases) {
        auto ids = enabled_skill_ids(json::parse(c.document));
        // Both sides are sorted because these cases are about which ids come back, not their
        // order.
        std::ranges::sort(ids);
        auto expected = c.enabled;
        std::ranges::sort(expected);
        EXPECT_EQ(ids, expected) << c.document;
    }
    // Entries come first: "bash" leads although it stands fourth among the built-ins, and the
    // other eight follow, which makes nine.
    auto once = enabled_skill_ids(json::parse(R"({"skills":{"entries":{"bash":{}}}})"));
    EXPECT_EQ(once.size(), 9u) << "a built-in listed as an entry is not counted twice";
    EXPECT_EQ(once.front(), "bash");
}

class MissingKeysTest : public PanelConfigTest {
protected:
    void gateway_config(const std::string& text) { testing::write_text(home() / ".drumvale" / "drumvale.json", text); }
    std::vector<std::string> missing_ids() {
        auto [ok, answer] = call("get_missing_api_keys");
        EXPECT_TRUE(ok) << answer;
        std::vector<std::string> ids;
        for (const auto& entry : answer) ids.push_back(entry["skillId"]);
        return ids;
    }
    // A panel file with one stored key. The provider is pasted in unescaped, so it must hold no
    // quotes or backslashes.
    static std::string stored(const std::string& provider) {
        return R"({"api_keys":[{"id":"x","provider":")" + provider +
               R"(","name":"n","encrypted_key":"e","created_at":"c"}]})";
    }
};

TEST_F(MissingKeysTest, NotionEntryWithoutAStoredKey) {
    gateway_config(R"({"skills":{"entries":{"notion":{}}}})");
    auto [ok, answer] = call("get_missing_api_keys");
    ASSERT_TRUE(ok);
    EXPECT_EQ(answer.dump(), R"([{"skillId":"notion","skillName":"Notion 笔记","skillIcon":"📝",)"
                             R"("requiredProvider":"notion","providerName":"Notion",)"
                             R"("setupUrl":"https://www.notion.so/my-integrations"}])");
    EXPECT_FALSE(fs::exists(file())) << "reading creates nothing";
}

// An enabled skill is missing its key when no stored key has exactly the provider it requires:
// "Notion" does not serve "notion", while "philips-hue" serves the skill "hue". "weather" is on in
// that same case but is not reported. The long case shows that the answer has an order of its own,
// not that of the configuration, which names "elevenlabs" first and gets it back last.
TEST_F(MissingKeysTest, SkillConfigurationsAndStoredProviders) {
    struct Case {
        std::string gateway;  // empty: no file
        std::string panel;    // empty: no file
        std::vector<std::string> missing;
    } cases[] = {
        {"", "", {}},
        {R"({"skills":{"entries":{"notion":{"enabled":false}}}})", "", {}},
        {R"({"skills":{"entries":{"notion":{"enabled":"no"}}}})", "", {"notion"}},
        {R"({"skills":{"entries":{"notion":{"enabled":0}}}})", "", {"notion"}},
        {R"({"skills":{"entries":{"notion":{}}}})", stored("notion"), {}},
        {R"({"skills":{"entries":{"notion":{}}}})", stored("Notion"), {"notion"}},
        {R"({"skills":{"entries":{"notion":{},"weather":{},"hue":{}}}})", stored("philips-hue"), {"notion"}},
        {R"({"skills":{"entries":{"elevenlabs":{},"spotify":{},"notion":{},"linear":{},"todoist":{},)"
         R"("slack-api":{},"discord-api":{},"home-assistant":{},"hue":{}}}})",
         "",
         {"hue", "home-assistant", "discord-api", "slack-api", "todoist", "linear", "notion", "spotify", "elevenlabs"}},
        {R"({"skills":{"entries":{"notion":{}}})", "", {}},  // damaged: counts as no skills
        {R"({"skills":{"entries":{"slack-api":{},"discord-api":{}},"allowBundled":["bash"]}})", "{}",
         {"discord-api", "slack-api"}},
    };
    for (const auto& c : cases) {
        // An empty string in a case means no file, so whatever the case before wrote has to go
        // first.
        fs::remove_all(home() / ".drumvale");
        if (!c.gateway.empty()) gateway_config(c.gateway);
        if (!c.panel.empty()) write_file(c.panel);
        EXPECT_EQ(missing_ids(), c.missing) << c.gateway << " / " << c.panel;
    }
}

TEST_F(MissingKeysTest, EveryIntegrationRowIsComplete) {
    gateway_config(R"({"skills":{"entries":{"elevenlabs":{},"hue":{},"home-assistant":{},"discord-api":{},)"
                   R"("slack-api":{},"todoist":{},"linear":{},"notion":{},"spotify":{}}}})");
    auto [ok, answer] = call("get_missing_api_keys");
    ASSERT_TRUE(ok);
    // Asserted rather than expected, because the fixed positions up to 8 read below need all nine
    // rows.
    ASSERT_EQ(answer.size(), 9u);
    for (const auto& entry : answer) {
        const std::string provider = entry["requiredProvider"];
        EXPECT_TRUE(entry["setupUrl"].get<std::string>().starts_with("https://")) << entry;
        // The name in the row and the one looked up by provider must agree, so a change to one
        // alone fails here.
        EXPECT_EQ(entry["providerName"], provider_display_name(provider)) << entry;
    }
    // Written as escapes because the second code point, a variation selector, cannot be seen in
    // the source; without it the strings would differ.
    EXPECT_EQ(answer[8]["skillIcon"], "\U0001F399\uFE0F");
    EXPECT_EQ(answer[8]["skillName"], "ElevenLabs 语音");
    EXPECT_EQ(answer[0]["skillIcon"], "💡");
    EXPECT_EQ(answer[2]["setupUrl"], "https://discord.com/developers/applications");
    EXPECT_EQ(answer[4]["skillIcon"], "✅");
}

}  // namespace
}  // namespace kestrun::account
