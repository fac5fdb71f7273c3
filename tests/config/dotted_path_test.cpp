/*
 * Pins down how a dotted path is split, read and set, and when two JSON values count as equal. A
 * path is cut at each dot and its pieces are followed through objects only, so a number in a path
 * is an ordinary key and not an array index. There are two ways to write: set_config_value backs
 * up the file it replaces, while set_gateway_config_values takes a list of changes, makes no
 * backup and skips the write if nothing differs. Both leave the file untouched when a path cannot
 * be placed.
 */
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "config/dotted_path.h"
#include "config_fixture.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

class DottedPathTest : public ConfigTest {};

// A path with n dots gives n + 1 pieces, so the empty path is one empty piece and not an empty
// list.
TEST(SplitConfigPath, KeepsEveryPieceIncludingEmptyOnes) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"gateway.auth.token", {"gateway", "auth", "token"}},
        {"", {""}},
        {"a.", {"a", ""}},
        {".a", {"", "a"}},
        {"a..b", {"a", "", "b"}},
        {"x.0", {"x", "0"}},
    };
    for (const auto& [path, pieces] : cases) EXPECT_EQ(split_config_path(path), pieces) << path;
}

TEST(StrictlyEqual, TellsIntegersFromDoubles) {
    EXPECT_FALSE(strictly_equal(json(1), json(1.0)));
    EXPECT_TRUE(strictly_equal(json(1), json(1u)));
    // As 64-bit patterns the two are identical; they must still differ, so the signs have to be
    // compared and not just the bits.
    EXPECT_FALSE(strictly_equal(json(-1), json(static_cast<uint64_t>(-1))));
    EXPECT_TRUE(strictly_equal(json::parse(R"({"a":[1,{"b":2.5}],"c":null})"), json::parse(R"({"c":null,"a":[1,{"b":2.5}]})")));
    // The difference between 1 and 1.0 has to be found at any depth, not only at the top.
    EXPECT_FALSE(strictly_equal(json::parse(R"({"a":[1]})"), json::parse(R"({"a":[1.0]})")));
    EXPECT_FALSE(strictly_equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":1})")));
    EXPECT_FALSE(strictly_equal(json("1"), json(1)));
}

TEST_F(DottedPathTest, GetConfigValue_WalksObjectsOnly) {
    write_text(config(), R"({"memory": {"backend": null}, "": {"": 3}, "x": [7], "n": 5})");
    struct Case {
        const char* path;
        bool ok;
        std::string answer;  // JSON of the value, or the error
    };
    // An empty piece is a real key. "." gives two of them and reaches 3, while "" gives one and
    // reaches the object around it. A stored null counts as found.
    const Case cases[] = {
        {"memory.backend", true, "null"},
        {"memory", true, R"({"backend":null})"},
        {".", true, "3"},
        {"", true, R"({"":3})"},
        {"memory.qmd", false, "Path not found: memory.qmd"},
        {"x.0", false, "Path not found: x.0"},
        {"n.m", false, "Path not found: n.m"},
    };
    for (const auto& c : cases) {
        auto value = get_config_value(c.path);
        // Has to stop the test on a mismatch, because the next line reads the value or the error
        // according to what was expected.
        ASSERT_EQ(value.has_value(), c.ok) << c.path;
        EXPECT_EQ(c.ok ? value->dump() : value.error(), c.answer) << c.path;
    }
    write_text(config(), "{}");
    // The empty path looks up the key "" and does not stand for the whole document, so an empty
    // object has no match.
    EXPECT_EQ(get_config_value("").error(), "Path not found: ");
    fs::remove(config());
    EXPECT_EQ(get_config_value("memory.backend").error(), "Path not found: memory.backend");
}

TEST_F(DottedPathTest, SetConfigValue_RefusesBadPathsAndWritesNothing) {
    const std::string text = R"({"a": 5})";
    struct Case {
        const char* path;
        const char* error;
    };
    // "a" holds 5, which is no object. With "a.b.c" the walk fails at a middle piece and names
    // that piece; with "a.b" it fails at the last step and names the whole path.
    const Case cases[] = {
        {"a.b.c", "Cannot navigate to: b"},
        {"a.b", "Cannot set value at path: a.b"},
        {"", "Empty path"},
    };
    for (const auto& c : cases) {
        write_text(config(), text);
        EXPECT_EQ(set_config_value(c.path, 1), fail(c.error)) << c.path;
        EXPECT_EQ(slurp(config()), text);
        EXPECT_FALSE(fs::exists(state() / "drumvale.json.bak"));
    }
    write_text(config(), "[1]");
    // The same error arises at the top when the document itself is an array.
    EXPECT_EQ(set_config_value("x", 1), fail("Cannot set value at path: x"));
    write_text(config(), "{oops}");
    auto unparsable = set_config_value("x", 1);
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().starts_with("Failed to parse config: "));
    EXPECT_EQ(slurp(config()), "{oops}");
}

TEST_F(DottedPathTest, SetConfigValue_AddsMissingObjectsAndBacksUp) {
    EXPECT_EQ(call("set_config_value", {{"path", "memory.qmd.searchMode"}, {"value", "query"}}),
              std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(config()), "{\n  \"memory\": {\n    \"qmd\": {\n      \"searchMode\": \"query\"\n    }\n  }\n}");
    // There was no earlier file, hence nothing to back up.
    EXPECT_FALSE(fs::exists(state() / "drumvale.json.bak"));

    ASSERT_TRUE(set_config_value("x.0", nullptr));
    // The trailing dot adds the key "" to the object that "x.0" created, beside its key "0".
    ASSERT_TRUE(set_config_value("x.", json::array({1})));
    // The backup holds the state just before the last write: "x.0" is in it, and the array set
    // after that is not.
    EXPECT_EQ(json::parse(slurp(state() / "drumvale.json.bak")),
              json::parse(R"({"memory":{"qmd":{"searchMode":"query"}},"x":{"0":null}})"));
    EXPECT_EQ(call("get_config_value", {{"path", "x"}}), std::make_pair(true, std::string(R"({"":[1],"0":null})")));
    auto missing = call("get_config_value", {{"path", "nope"}});
    EXPECT_EQ(missing, std::make_pair(false, json("Path not found: nope").dump()));
}

TEST_F(DottedPathTest, SetGatewayConfigValues_WritesOnlyARealChangeWithoutBackup) {
    const auto set = [](const std::string& path, const json& value) {
        return set_gateway_config_values({{path, value}});
    };
    ASSERT_TRUE(set("channels.kestrun.targets", json::parse(R"([{"deviceId": "d1"}])")));
    const auto first = inode(config());
    // The inode helper answers 0 when the file is missing, which would make the comparison below
    // pass for nothing.
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(set("channels.kestrun.targets", json::parse(R"([{"deviceId": "d1"}])")));
    EXPECT_EQ(inode(config()), first);

    ASSERT_TRUE(set("n", 1));
    const auto with_int = inode(config());
    // Equal as numbers, yet 1.0 replaces 1: what counts as a change follows the strict comparison,
    // so the type on disk is the one last set.
    ASSERT_TRUE(set("n", 1.0));
    EXPECT_NE(inode(config()), with_int);
    EXPECT_TRUE(json::parse(slurp(config()))["n"].is_number_float());
    EXPECT_FALSE(fs::exists(state() / "drumvale.json.bak"));

    // A file it cannot use or a path it cannot place is an error, and the file stays.
    write_text(config(), R"({"s": "text"})");
    // The first change could be placed, but the second fails, and neither may reach the file.
    auto refused = set_gateway_config_values({{"t", 2}, {"s.x", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot set value at path: s.x");
    EXPECT_EQ(slurp(config()), R"({"s": "text"})");
    write_text(config(), "not json");
    EXPECT_FALSE(set("a", 1));
    EXPECT_EQ(slurp(config()), "not json");
}

}  // namespace
}  // namespace kestrun::config
