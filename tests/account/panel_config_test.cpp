/*
 * Checks how the stored panel settings are read from JSON, written back and reached through named
 * commands. The reader tests hand text straight to parse_panel_config; the fixture tests put a
 * file in place, run commands through call() and then look at the answer and the file. call()
 * answers a success flag and a JSON value, which holds the error text on failure. The fixture
 * tests share that one file between their steps, so the order of writes, commands and checks
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "account/panel_config.h"
#include "api_keys_fixture.h"

namespace kestrun::account {
namespace {

// A complete stored key, with no trailing comma, so that tests can splice it into a larger
// api_keys array and add their own separators.
const std::string kKey =
    R"({"id":"openai_1","provider":"openai","name":"OpenAI","encrypted_key":"QUJD","key_preview":"sk...****abcd","created_at":"2026-12-13T19:30:05+00:00","last_used":null})";

TEST(PanelConfigReader, RefusesDuplicatesMissingMembersWrongTypesAndTrailingText) {
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    } cases[] = {
        {"", "unexpected end of input"},
        {"   ", "unexpected end of input"},
        {"{}", ""},
        {"{} \n\t ", ""},
        {"{} x", "expected end of input"},
        {"{}{}", "expected end of input"},
        {"[]", "invalid type: an array at `$`"},
        {"null", "invalid type: null at `$`"},
        {R"({"api_preference":"a","api_preference":"b"})", "duplicate member `api_preference`"},
        {R"({"api_keys":[],"api_keys":[]})", "duplicate member `api_keys`"},
        {R"({"api_keys":[{"id":"a","id":"a","provider":"p","name":"n","encrypted_key":"e","created_at":"c"}]})",
         "duplicate member `id`"},
        {R"({"x":{"y":1,"y":2}})", "duplicate member `y`"},
        {R"({"x":{"y":1},"z":{"y":2}})", ""},  // the same name in two objects is fine
        {R"({"api_keys":[{"provider":"p","name":"n","encrypted_key":"e","created_at":"c"}]})",
         "missing member `id` at `$.api_keys[0]`"},
        {R"({"api_keys":[{"id":"a","provider":"p","name":"n","encrypted_key":"e"}]})",
         "missing member `created_at` at `$.api_keys[0]`"},
        {R"({"api_preference":5})", "invalid type: a number at `$.api_preference`, expected a text"},
        {R"({"api_preference":null})", "invalid type: null at `$.api_preference`"},
        {R"({"api_keys":{}})", "invalid type: an object at `$.api_keys`, expected an array"},
        {R"({"api_keys":["k"]})", "invalid type: a text at `$.api_keys[0]`"},
        {R"({"api_keys":[{"id":"a","provider":"p","name":"n","encrypted_key":"e","created_at":"c","key_preview":null}]})",
         "invalid type: null at `$.api_keys[0].key_preview`"},
        {R"({"api_keys":[{"id":"a","provider":"p","name":"n","encrypted_key":"e","created_at":"c","last_used":1}]})",
         "invalid type: a number at `$.api_keys[0].last_used`, expected a text or null"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {R"({"api_preference":"x",})", "syntax error"},
    };
    // Errors are looked up as fragments here, so an entry may give just the telling part of a
    // message. Whole messages are compared in WrongTypesNameTheValueFoundAndWhere.
    for (const auto& c : cases) {
        auto parsed = parse_panel_config(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // asked of a successful parse.
            EXPECT_TRUE(parsed) << c.text << " -> " << parsed.error();
        } else {
            // ASSERT ends the test if the text parsed, because the next line needs the error of a
            // failed parse.
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << " -> " << parsed.error();
        }
    }
}

// Read, the missing members take their defaults and unknown ones are dropped; written
// back, the file holds the declared members in their order.
TEST_F(PanelConfigTest, FillsDefaultsAndDropsUnknownMembers) {
    // The outer object lacks api_preference and the first key lacks key_preview and last_used,
    // while `extra` and `more` are unknown at their two levels. kKey follows as a key with nothing
    // left out.
    const std::string stored =
        R"({"extra":1,"api_keys":[{"id":"a","provider":"p","name":"n","encrypted_key":"e","created_at":"c","more":[1]},)" +
        kKey + "]}";
    auto parsed = parse_panel_config(stored);
    ASSERT_TRUE(parsed) << parsed.error();
    // The reader leaves an absent preference empty. Turning empty into "smart-routing" happens
    // only when get_api_preference answers, so the file can keep what was stored.
    EXPECT_EQ(parsed->api_preference, "");
    ASSERT_EQ(parsed->api_keys.size(), 2u);
    EXPECT_EQ(parsed->api_keys[0], (StoredApiKey{"a", "p", "n", "e", "", "c", std::nullopt}));
    EXPECT_EQ(parsed->api_keys[1].key_preview, "sk...****abcd");
    EXPECT_FALSE(parsed->api_keys[1].last_used);

    write_file(stored);
    // The callback changes nothing but still asks for a write, so any difference in the file comes
    // from reading and writing alone.
    auto rewritten = update_panel_config([](PanelConfig&) -> Result<config::Change> { return config::Change::Write; });
    ASSERT_TRUE(rewritten) << rewritten.error();
    // The whole text is compared, which pins the two-space indent, the member order, the explicit
    // null for an absent last_used and the lack of a final newline.
    EXPECT_EQ(file_text(), R"({
  "api_preference": "",
  "api_keys": [
    {
      "id": "a",
      "provider": "p",
      "name": "n",
      "encrypted_key": "e",
      "key_preview": "",
      "created_at": "c",
      "last_used": null
    },
    {
      "id": "openai_1",
      "provider": "openai",
      "name": "OpenAI",
      "encrypted_key": "QUJD",
      "key_preview": "sk...****abcd",
      "created_at": "2026-12-13T19:30:05+00:00",
      "last_used": null
    }
  ]
})");
}

TEST_F(PanelConfigTest, NoFileReadsAsSmartRoutingAndCreatesNothing) {
    EXPECT_EQ(call("get_api_preference"), std::make_pair(true, ordered_json("smart-routing")));
    EXPECT_EQ(call("get_user_api_keys"), std::make_pair(true, ordered_json::array()));
    EXPECT_EQ(call("get_missing_api_keys"), std::make_pair(true, ordered_json::array()));
    // Reading must leave no trace: neither the file nor its folder may appear after the three
    // queries.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(PanelConfigTest, EmptyPreferenceAnswersSmartRoutingAndIsStoredAsGiven) {
    write_file("{}");
    EXPECT_EQ(call("get_api_preference").second, "smart-routing");
    EXPECT_EQ(call("set_api_preference", {{"preference", "直连"}}), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(call("get_api_preference").second, "直连");
    EXPECT_EQ(file_text(), "{\n  \"api_preference\": \"直连\",\n  \"api_keys\": []\n}");
    // 0600 lets only the owner read and write; it must also hold after a command has written over
    // an existing file.
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(call("set_api_preference", {{"preference", ""}}).first, true);
    EXPECT_EQ(call("get_api_preference").second, "smart-routing");
    EXPECT_EQ(file_text(), "{\n  \"api_preference\": \"\",\n  \"api_keys\": []\n}");
}

TEST_F(PanelConfigTest, ListingShowsTheViewWithoutCiphertext) {
    // Key `a` has no key_preview and must be listed with "****"; key `b` has one, which must come
    // through as stored.
    write_file(R"({"api_preference":"x","api_keys":[{"id":"a","provider":"p","name":"n","encrypted_key":"SECRET","created_at":"c"},)" +
               std::string(R"({"id":"b","provider":"q","name":"m","encrypted_key":"SECRET","created_at":"d","key_preview":"ab...****yz","last_used":"e"}]})"));
    auto [ok, keys] = call("get_user_api_keys");
    ASSERT_TRUE(ok) << keys;
    // Comparing the whole dump fixes the member names and their order, and any additional member,
    // such as the ciphertext, would make it fail.
    EXPECT_EQ(keys.dump(), R"([{"id":"a","provider":"p","name":"n","keyPreview":"****","createdAt":"c","lastUsed":null,"isValid":true},)"
                           R"({"id":"b","provider":"q","name":"m","keyPreview":"ab...****yz","createdAt":"d","lastUsed":"e","isValid":true}])");
}

TEST_F(PanelConfigTest, DamagedFileFailsEveryCommandAndIsNeverOverwritten) {
    // The key lacks created_at, a required member, so the text is valid JSON but not a valid
    // config.
    const std::string damaged = R"({"api_keys":[{"id":"a","provider":"p","name":"n","encrypted_key":"e"}]})";
    write_file(damaged);
    const std::string expected = "Failed to parse panel config: missing member `created_at` at `$.api_keys[0]`";
    // The element type is deduced from the first entry, so the braced ones after it need no type.
    // The save entry shows precedence: the parse error must be reported ahead of any complaint
    // about its arguments.
    for (auto [name, args] : {std::pair<std::string, json>{"get_api_preference", json::object()},
                              {"get_user_api_keys", json::object()},
                              {"set_api_preference", {{"preference", "p"}}},
                              {"delete_user_api_key", {{"keyId", "a"}}},
                              {"save_user_api_key", {{"provider", "p"}, {"apiKey", "k"}}},  // no wallet address
                              {"get_missing_api_keys", json::object()}}) {
        EXPECT_EQ(call(name, args), std::make_pair(false, ordered_json(expected))) << name;
    }
    // The bytes must survive the commands that would normally write, or the key still in the file
    // would be lost.
    EXPECT_EQ(file_text(), damaged);
    // The list of supported APIs does not hinge on the config, so a damaged file must not block
    // it.
    EXPECT_EQ(call("get_supported_apis").first, true);
}

TEST_F(PanelConfigTest, UnreadableFileIsReported) {
    // Something that exists but cannot be read must be an error; treating it like a missing file
    // would answer the defaults instead.
    fs::create_directories(file());  // a folder in the file's place
    auto [ok, answer] = call("get_api_preference");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.get<std::string>().starts_with("Failed to read panel config: ")) << answer;

    // The folder has to go first, since the next step writes a file at the same path.
    fs::remove_all(file());
    // The byte FF cannot occur in UTF-8. It is reported as a read failure, not a parse failure,
    // and the file stays as it was.
    write_file("{\"api_preference\":\"\xff\"}");
    std::tie(ok, answer) = call("get_api_preference");
    EXPECT_EQ(answer, "Failed to read panel config: stream did not contain valid UTF-8");
    EXPECT_EQ(file_text(), "{\"api_preference\":\"\xff\"}");
}

TEST_F(PanelConfigTest, DeletingAnUnknownIdRewritesTheFileInWrittenForm) {
    EXPECT_EQ(call("delete_user_api_key", {{"keyId", "nope"}}), std::make_pair(true, ordered_json(nullptr)));
    // Starting from no file, the preference is written as "smart-routing"; a file that merely
    // omits the member gets "" instead, as FillsDefaultsAndDropsUnknownMembers shows.
    EXPECT_EQ(file_text(), "{\n  \"api_preference\": \"smart-routing\",\n  \"api_keys\": []\n}")
        << "a missing file is created with the defaults";

    // The members stand in the opposite order to the written form, with an unknown one in front,
    // so a rewrite is visible even though no key matches the id.
    write_file(R"({"zzz":1,"api_keys":[)" + kKey + R"(],"api_preference":"p"})");
    EXPECT_EQ(call("delete_user_api_key", {{"keyId", "nope"}}).first, true);
    auto reread = parse_panel_config(file_text());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->api_keys.size(), 1u);
    EXPECT_TRUE(file_text().starts_with("{\n  \"api_preference\": \"p\",\n  \"api_keys\": [\n    {\n      \"id\""));
    EXPECT_EQ(file_text().find("zzz"), std::string::npos);
    EXPECT_EQ(mode(file()), 0600u);

    EXPECT_EQ(call("delete_user_api_key", {{"keyId", "openai_1"}}).first, true);
    EXPECT_EQ(call("get_user_api_keys").second, ordered_json::array());
}

TEST_F(PanelConfigTest, StateDirectoryVariableIsHonoured) {
    const auto state = root / "state";
    setenv("DRUMVALE_STATE_DIR", state.c_str(), 1);
    EXPECT_EQ(call("set_api_preference", {{"preference", "p"}}).first, true);
    EXPECT_TRUE(fs::exists(state / "panel-config.json"));
    // The ordinary location must stay empty, which shows the variable moves the file and does not
    // add a second copy.
    EXPECT_FALSE(fs::exists(file()));
}

TEST(PanelConfigReader, WrongTypesNameTheValueFoundAndWhere) {
    // The required members other than id, so each case can supply its own id. With `"id":true` in
    // the second key the path reads `$.api_keys[1].id`: indexes count from zero and the valid
    // first key is passed over.
    const std::string key = R"("provider":"p","name":"n","encrypted_key":"e","created_at":"c")";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[]", "invalid type: an array at `$`, expected an object"},
        {"null", "invalid type: null at `$`, expected an object"},
        {"5.5", "invalid type: a number at `$`, expected an object"},
        {R"("x")", "invalid type: a text at `$`, expected an object"},
        {"true", "invalid type: a boolean at `$`, expected an object"},
        {R"({"api_preference":{}})", "invalid type: an object at `$.api_preference`, expected a text"},
        {R"({"api_keys":"k"})", "invalid type: a text at `$.api_keys`, expected an array"},
        {R"({"api_keys":[1]})", "invalid type: a number at `$.api_keys[0]`, expected a stored key object"},
        {R"({"api_keys":[{"id":"a",)" + key + R"(},{"id":true,)" + key + "}]}",
         "invalid type: a boolean at `$.api_keys[1].id`, expected a text"},
        {R"({"api_keys":[{"id":"a",)" + key + R"(,"last_used":[]}]})",
         "invalid type: an array at `$.api_keys[0].last_used`, expected a text or null"},
        {R"({"api_keys":[{"id":"a","name":"n","encrypted_key":"e","created_at":"c"}]})",
         "missing member `provider` at `$.api_keys[0]`"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_panel_config(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // Equality, unlike the fragment search above, also pins the "expected ..." ending, which
        // differs by place: a text, an array, a stored key object, or a text or null.
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace kestrun::account
