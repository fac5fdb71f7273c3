/*
 * Checks that the configuration commands, the ensure pass and the store refuse JSON that is nested
 * too deeply or is too long as text, and that a refusal leaves the disk as it was. Tests put a
 * known file in place, make the call, then compare the error text, the file's text or inode, and
 * the names left in the state folder. Depth is tried both on the way in, by a file that is already
 * too deep, and on the way out, by a value about to be written.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_store.h"
#include "config/ensure.h"
#include "config_fixture.h"
#include "support/deep_json.h"

namespace kestrun::config {
namespace {

using testing::deep_value;
using testing::slurp;
using testing::write_text;

constexpr std::string_view kTooDeep = "nested deeper than 512 levels";

// 100,000 nested arrays: about 200 KB, and fatal to anything that walks it by recursion.
std::string deep_file() { return std::string(100'000, '[') + std::string(100'000, ']'); }

class ConfigLimitsTest : public ConfigTest {
protected:
    // A backup or temporary file left behind by a refused write would show up here. Lock files are
    // passed over, and the names are sorted because directory iteration has no fixed order.
    std::vector<std::string> state_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(state())) {
            const auto name = e.path().filename().string();
            if (!(name.starts_with(".") && name.ends_with(".lock"))) names.push_back(name);  // lock files
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ConfigLimitsTest, DeeplyNestedFile_IsRefusedByEveryCommandAndLeftUntouched) {
    struct Case {
        std::string command;
        json args;
    };
    const Case cases[] = {
        {"read_drumvale_config", json::object()},
        {"get_config_value", {{"path", "gateway.mode"}}},
        {"set_config_value", {{"path", "gateway.mode"}, {"value", "local"}}},
        {"update_kestrun_targets", {{"targets", "[]"}, {"senderDeviceId", "desk"}}},
    };
    const std::string text = deep_file();
    write_text(config(), text);
    // The inode tells a rewrite from no write even when the new text would equal the old, which
    // comparing the text alone would miss.
    const auto written = inode(config());
    for (const auto& c : cases) {
        auto [ok, answer] = call(c.command, c.args);
        EXPECT_FALSE(ok) << c.command;
        EXPECT_NE(answer.find("Failed to parse config: JSON nested deeper than 512 levels"), std::string::npos)
            << c.command << ": " << answer;
        EXPECT_EQ(inode(config()), written) << c.command;
    }
    // Existence is all this command reports, so it answers true for a file the others cannot
    // parse.
    EXPECT_EQ(call("config_exists"), std::make_pair(true, std::string("true")));

    // The gateway start's ensure pass goes on without touching it.
    ensure_gateway_config(std::nullopt);
    // With a token the pass has more to write than without one, so both forms are tried on the
    // unusable file.
    ensure_gateway_config("service-token");
    EXPECT_EQ(inode(config()), written);
    EXPECT_EQ(slurp(config()), text);
    EXPECT_EQ(state_entries(), std::vector<std::string>{"drumvale.json"});
}

TEST_F(ConfigLimitsTest, DeepValues_AreNeverWritten) {
    write_text(config(), R"({"keep": true})");
    // Through the commands the argument check refuses them first.
    auto [ok, answer] = call("write_drumvale_config", {{"config", {{"a", deep_value(600)}}}});
    EXPECT_FALSE(ok);
    // The wording tells which layer refused: "Arguments" comes from the check before the command
    // runs, "Failed to serialize config" from the store below.
    EXPECT_EQ(answer, "\"Arguments nested deeper than 512 levels\"");
    json args = json::object();  // built by moving: a copy of the value would recurse
    args["path"] = "a";
    args["value"] = deep_value(100'000);
    auto [set_ok, set_answer] = call("set_config_value", std::move(args));
    EXPECT_FALSE(set_ok);
    EXPECT_EQ(set_answer, answer);

    // A value built in the panel is refused by the store itself.
    EXPECT_EQ(ConfigStore::store<json>(config(), json{{"a", deep_value(600)}}),
              fail("Failed to serialize config: JSON nested deeper than 512 levels"));
    EXPECT_EQ(slurp(config()), R"({"keep": true})");
    EXPECT_EQ(state_entries(), std::vector<std::string>{"drumvale.json"});
}

TEST_F(ConfigLimitsTest, WritesLongerThanTheSizeLimit_AreRefusedBeforeAnythingIsWritten) {
    testing::ScopedEnv limit("KESTRUN_CONFIG_MAX_BYTES", "1000");
    const std::string old_text = R"({"keep": true})";
    write_text(config(), old_text);
    const auto written = inode(config());

    // 400 levels of arrays take 800 bytes as sent but hundreds of kilobytes as written.
    json config_value = {{"deep", deep_value(400)}};
    // At 400 levels the value is inside the depth limit of 512, and its compact text, about 809
    // bytes, is under 1000. Only the indentation of the written form takes it over, so the limit
    // has to be measured on the output and not on the input.
    ASSERT_LT(config_value.dump().size(), 1000u);
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"write_drumvale_config", {{"config", config_value}}},
             {"set_config_value", {{"path", "blob"}, {"value", std::string(2000, 'x')}}},
         }) {
        auto [ok, answer] = call(command, args);
        EXPECT_FALSE(ok) << command;
        // Answers are JSON text, so an error message arrives with quotes around it.
        EXPECT_EQ(answer, "\"Failed to write config file: the new text is longer than the limit of 1000 bytes\"");
        EXPECT_EQ(inode(config()), written) << command;
    }
    EXPECT_EQ(state_entries(), std::vector<std::string>{"drumvale.json"}) << "no backup, no temporary file";

    // Within the limit the same commands work.
    EXPECT_EQ(call("set_config_value", {{"path", "blob"}, {"value", "small"}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(json::parse(slurp(config())), (json{{"blob", "small"}, {"keep", true}}));
}

TEST_F(ConfigLimitsTest, SizeLimit_CountsTheWrittenTextOfEverySerialiser) {
    const json value = {{"a", 1}};
    const std::string text = "{\n  \"a\": 1\n}";
    // The indented text has 12 bytes: a limit of 12 still fits and 11 does not. Being too long is
    // no error at this level, as the result holds an empty optional and the caller words the
    // message.
    EXPECT_EQ(pretty_json_text_within(value, text.size()).value(), text);
    EXPECT_EQ(pretty_json_text_within(value, text.size() - 1).value(), std::nullopt);

    StoreOptions<json> options;
    // A custom serialiser is held to the same rule: the compact text has 7 bytes, so 6 refuses it
    // and 7 lets it through.
    options.max_bytes = 6;
    options.serialise = [](const json& v) -> Result<std::string> { return v.dump(); };  // 7 bytes
    EXPECT_EQ(ConfigStore::store<json>(config(), value, options),
              fail("Failed to write config file: the new text is longer than the limit of 6 bytes"));
    // No file existed before the refused store, and none may be created by it.
    EXPECT_FALSE(fs::exists(config()));
    options.max_bytes = 7;
    EXPECT_TRUE(ConfigStore::store<json>(config(), value, options));
    EXPECT_EQ(slurp(config()), R"({"a":1})");
}

}  // namespace
}  // namespace kestrun::config
