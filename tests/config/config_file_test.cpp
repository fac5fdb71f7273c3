/*
 * Tests reading, writing and merging of the gateway's configuration file. Reading accepts any
 * strict JSON value and treats a missing file as an empty object; writing produces sorted,
 * indented text and keeps the previous file as a backup. The tests use a scratch state directory
 * and compare exact bytes, file modes and leftover files. The document commands run the same read
 * and write through the command layer, and the merge is tested on values alone.
 */
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config_fixture.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

class ConfigFileTest : public ConfigTest {};

TEST_F(ConfigFileTest, ReadGatewayConfig_MissingIsEmptyAndBadFilesAreErrors) {
    EXPECT_EQ(read_gateway_config().value(), json::object());

    struct Case {
        const char* name;
        std::string text;
        std::string error_prefix;  // empty: reads fine
    };
    // Bytes that are not UTF-8 count as a read error, not a parse error: C3 opens a two-byte
    // sequence and 28 cannot continue it. An empty file is a parse error, unlike a missing one.
    const Case cases[] = {
        {"array", "[]", ""},
        {"empty file", "", "Failed to parse config: "},
        {"byte-order mark", "\xEF\xBB\xBF{}", "Failed to parse config: "},
        {"JSON5 syntax", "{\n  // note\n  a: 1,\n}", "Failed to parse config: "},
        {"trailing text", "{} x", "Failed to parse config: "},
        {"not UTF-8", "{\"a\": \"\xC3\x28\"}", "Failed to read config file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(config(), c.text);
        auto doc = read_gateway_config();
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(doc) << doc.error();
            // The array row is the sole one expected to succeed, so its value can be fixed here.
            EXPECT_EQ(*doc, json::array());
        } else {
            ASSERT_FALSE(doc);
            EXPECT_TRUE(doc.error().starts_with(c.error_prefix)) << doc.error();
            // Parse errors must also say where the text went wrong; read errors have no position
            // to give.
            if (c.error_prefix.find("parse") != std::string::npos) {
                EXPECT_NE(doc.error().find("line "), std::string::npos) << doc.error();
            }
        }
    }

    // The last case left a regular file at this path, which has to go before a folder can take its
    // name.
    fs::remove(config());
    fs::create_directories(config());
    auto folder = read_gateway_config();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read config file: Is a directory");
}

// 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and stays an integer; one
// more no longer fits and becomes a float. 1.0 stays a float instead of turning into 1.
TEST_F(ConfigFileTest, ReadGatewayConfig_KeepsNumbersExactAndTheLastDuplicate) {
    write_text(config(), R"({"a": 1, "a": 2, "u": 18446744073709551615, "i": -9223372036854775808,
                             "f": 1.0, "big": 18446744073709551616})");
    auto doc = read_gateway_config().value();
    EXPECT_EQ(doc["a"], 2);
    EXPECT_EQ(doc["u"].get<uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(doc["i"].get<int64_t>(), INT64_MIN);
    EXPECT_TRUE(doc["f"].is_number_float());
    EXPECT_TRUE(doc["big"].is_number_float());
}

TEST_F(ConfigFileTest, WriteGatewayConfig_SortsMembersAndKeepsOneBackup) {
    const std::string original = "{\"b\": 1, \"a\": {\"d\": 1, \"c\": 2}, \"e\": {}, \"l\": [], \"t\": \"gr\xC3\xBC\xC3\x9F\", \"f\": 0.5}";
    write_text(config(), original);
    ASSERT_TRUE(write_gateway_config(read_gateway_config().value()));

    // Pins the layout: two spaces of indent, empty containers on one line, UTF-8 left unescaped
    // and no newline at the end.
    EXPECT_EQ(slurp(config()),
              "{\n"
              "  \"a\": {\n"
              "    \"c\": 2,\n"
              "    \"d\": 1\n"
              "  },\n"
              "  \"b\": 1,\n"
              "  \"e\": {},\n"
              "  \"f\": 0.5,\n"
              "  \"l\": [],\n"
              "  \"t\": \"gr\xC3\xBC\xC3\x9F\"\n"
              "}");
    // The backup is the old file byte for byte, not a formatted copy.
    EXPECT_EQ(slurp(state() / "drumvale.json.bak"), original);
    // Both files are readable and writable by their owner alone.
    EXPECT_EQ(mode(config()), 0600u);
    EXPECT_EQ(mode(state() / "drumvale.json.bak"), 0600u);

    ASSERT_TRUE(write_gateway_config(json{{"x", 1}}));
    // Compares parsed documents, since the first write changed the order and layout of the text
    // but none of its values.
    EXPECT_EQ(json::parse(slurp(state() / "drumvale.json.bak")), json::parse(original)) << "one generation only";
    EXPECT_EQ(slurp(config()), "{\n  \"x\": 1\n}");
}

TEST_F(ConfigFileTest, WriteGatewayConfig_IntoAJson5FileWritesPlainJsonAndBacksUpAsJsonBak) {
    write_text(state() / "drumvale.json5", "{\"a\": 1}");
    write_text(state() / "config.json", "{}");
    ASSERT_TRUE(write_gateway_config(json{{"a", 2}}));
    EXPECT_EQ(slurp(state() / "drumvale.json5"), "{\n  \"a\": 2\n}");
    EXPECT_EQ(slurp(state() / "drumvale.json.bak"), "{\"a\": 1}");
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(ConfigFileTest, WriteGatewayConfig_CreatesTheStateDirectoryAndReportsFailures) {
    // Two missing levels, so the write has to create the parents as well. With no earlier file
    // there is nothing to back up.
    const fs::path custom = root / "deep/custom";
    setenv("DRUMVALE_STATE_DIR", custom.c_str(), 1);
    ASSERT_TRUE(write_gateway_config(json::object()));
    EXPECT_EQ(slurp(custom / "drumvale.json"), "{}");
    EXPECT_FALSE(fs::exists(custom / "drumvale.json.bak"));

    // A regular file in the middle of the path makes creating the directory fail.
    write_text(root / "blocker", "file");
    setenv("DRUMVALE_STATE_DIR", (root / "blocker/state").c_str(), 1);
    auto blocked = write_gateway_config(json::object());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create config directory: ")) << blocked.error();

    unsetenv("DRUMVALE_STATE_DIR");
    // A folder that is not empty stands where the file belongs, so the new text cannot take its
    // place, and the folder must survive the attempt.
    fs::create_directories(config() / "inner");
    auto folder = write_gateway_config(json::object());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Failed to write config file: ")) << folder.error();
    EXPECT_TRUE(fs::is_directory(config()));
    // Apart from the lock, the blocked path is the one entry allowed, which also rules out a
    // backup.
    for (const auto& entry : fs::directory_iterator(state())) {
        if (entry.path().filename() == ".drumvale.json.lock") continue;  // the write lock stays
        EXPECT_EQ(entry.path().filename(), "drumvale.json") << "no temporary file left behind";
    }
}

// The file on disk is indented while the reply is compact, and a successful write answers null.
TEST_F(ConfigFileTest, DocumentCommands_ReadAndWriteAnyValue) {
    EXPECT_EQ(call("read_drumvale_config"), std::make_pair(true, std::string("{}")));
    EXPECT_EQ(call("write_drumvale_config", {{"config", json::array({1, "x"})}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(config()), "[\n  1,\n  \"x\"\n]");
    EXPECT_EQ(call("read_drumvale_config"), std::make_pair(true, std::string("[1,\"x\"]")));

    write_text(config(), "{");
    auto bad = call("read_drumvale_config");
    EXPECT_FALSE(bad.first);
    // The error arrives as a JSON string, so it is decoded before the comparison.
    EXPECT_TRUE(json::parse(bad.second).get<std::string>().starts_with("Failed to parse config: "));
}

// Objects present on both sides are merged member by member: "o" keeps x = 1 and gains y = 4.
// Where the kinds differ, as with the number n against an object, the target's value stays.
TEST(MergeJson, FillsGapsRecursivelyAndTheTargetWins) {
    json target = {{"a", 1}, {"o", {{"x", 1}}}, {"n", 7}};
    const json source = {{"a", 2}, {"b", 3}, {"o", {{"x", 2}, {"y", 4}}}, {"p", {1, 2}}, {"n", {{"deep", true}}}};
    merge_json(target, source);
    EXPECT_EQ(target, (json{{"a", 1}, {"b", 3}, {"o", {{"x", 1}, {"y", 4}}}, {"p", {1, 2}}, {"n", 7}}));

    // When either side is not an object at the top level, the target is left as it was.
    json array = json::array();
    merge_json(array, source);
    EXPECT_EQ(array, json::array());
    json object = {{"k", 1}};
    merge_json(object, json::array({1}));
    EXPECT_EQ(object, (json{{"k", 1}}));
}

}  // namespace
}  // namespace kestrun::config
