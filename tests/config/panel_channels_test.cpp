// panel-channels.json: what counts as the user's list, and how the file is written.
#include "config/panel_channels.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace kestrun::config {
namespace {

using Names = std::vector<std::string>;

// Both helpers take the path from state() through panel_channels_path. put writes raw bytes past
// add_panel_channels, so a test can plant content the writer would not produce.
class PanelChannelsTest : public ConfigTest {
protected:
    fs::path file() const { return panel_channels_path(state()); }
    void put(const std::string& text) const { testing::write_text(file(), text); }
};

TEST_F(PanelChannelsTest, ReadTakesOnlyAnArrayOfTextsAndCountsAnythingElseAsEmpty) {
    struct Case {
        const char* text;
        std::optional<Names> names;
    };
    // One bad element voids the whole list: ["telegram", 1] gives nullopt, not {"telegram"}. An
    // empty array is a valid list, so load_panel_channels answers an empty Names for it and
    // nullopt for unusable text, while read_panel_channels turns both into an empty list.
    const Case cases[] = {
        {R"(["telegram","nostr"])", Names{"telegram", "nostr"}},
        {"[]", Names{}},
        {R"(["Telegram", "telegram"])", Names{"Telegram", "telegram"}},
        {R"(["telegram", 1])", std::nullopt},
        {R"({"telegram": true})", std::nullopt},
        {R"("telegram")", std::nullopt},
        {"[\"telegram\",]", std::nullopt},
        {"\xEF\xBB\xBF[\"telegram\"]", std::nullopt},
        {"[\"tele\xFFgram\"]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(load_panel_channels(state()), c.names) << c.text;
        EXPECT_EQ(read_panel_channels(state()), c.names.value_or(Names{})) << c.text;
    }
    fs::remove(file());
    EXPECT_EQ(load_panel_channels(state()), std::nullopt);
    EXPECT_EQ(read_panel_channels(state()), Names{});
    // A folder in the file's place cannot be read as a file, yet the caller still gets an empty
    // list.
    fs::create_directories(file());
    EXPECT_EQ(read_panel_channels(state()), Names{});
}

TEST_F(PanelChannelsTest, WriteIsPrettyJsonWithTwoSpaceIndentAndPrivate) {
    ASSERT_TRUE(add_panel_channels(state(), {"telegram", "nostr"}));
    // The comparison is byte for byte, so it also fixes that no newline follows the closing
    // bracket.
    EXPECT_EQ(testing::slurp(file()), "[\n  \"telegram\",\n  \"nostr\"\n]");
    EXPECT_EQ(mode(file()), 0600u);
}

TEST_F(PanelChannelsTest, AddAppendsMissingNamesAndRewritesOnlyOnChange) {
    auto added = add_panel_channels(state(), {"telegram"});
    ASSERT_TRUE(added);
    EXPECT_TRUE(*added);
    EXPECT_EQ(read_panel_channels(state()), Names{"telegram"});

    // The inode tells whether the file was replaced: an unchanged one means the second add put no
    // new file in place.
    const auto before = inode(file());
    added = add_panel_channels(state(), {"telegram"});
    ASSERT_TRUE(added);
    EXPECT_FALSE(*added);
    EXPECT_EQ(inode(file()), before);

    // Names already listed keep their place and new ones follow in call order: telegram stays
    // first, then slack and nostr are appended.
    ASSERT_TRUE(add_panel_channels(state(), {"slack", "telegram", "nostr"}));
    EXPECT_EQ(read_panel_channels(state()), (Names{"telegram", "slack", "nostr"}));
}

TEST_F(PanelChannelsTest, AddReplacesAnUnusableFileWithTheNewNamesAlone) {
    // The readable "a" in the third text is lost too, because the null beside it makes the whole
    // list unusable.
    for (const char* text : {"not json", R"({"a": 1})", R"(["a", null])"}) {
        put(text);
        ASSERT_TRUE(add_panel_channels(state(), {"discord"})) << text;
        EXPECT_EQ(testing::slurp(file()), "[\n  \"discord\"\n]") << text;
    }
}

TEST_F(PanelChannelsTest, RemoveDropsTheFirstMatchAndLeavesAnythingElseAlone) {
    put(R"(["slack","telegram","slack"])");
    auto removed = remove_panel_channel(state(), "slack");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read_panel_channels(state()), (Names{"telegram", "slack"}));

    // The result is a success holding false. Comparing raw text shows that nothing was rewritten,
    // since a rewrite would spread ["telegram"] over indented lines. "Slack" stays because names
    // match by exact case.
    for (const char* text : {R"(["telegram"])", R"(["Slack"])", "not json", R"({"slack": 1})"}) {
        put(text);
        removed = remove_panel_channel(state(), "slack");
        ASSERT_TRUE(removed) << text;
        EXPECT_FALSE(*removed) << text;
        EXPECT_EQ(testing::slurp(file()), text);
    }
    fs::remove(file());
    removed = remove_panel_channel(state(), "slack");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace kestrun::config
