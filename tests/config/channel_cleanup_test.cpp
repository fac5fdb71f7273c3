// The channel plugin clean-up: what it changes and the lines it reports.
#include "config/channel_cleanup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/ensure_token_steps.h"
#include "config/panel_channels.h"
#include "config/state_dir.h"
#include "config_fixture.h"
#include "stderr_lines.h"

namespace kestrun::config {
namespace {

using Lines = std::vector<std::string>;

// The JSON member with all ten channel ids, ready to be spliced into a document. The order
// matters: arrays compare element by element, and the clean-up appends missing ids in this same
// order.
const std::string kAllDenied =
    R"("deny": ["slack", "discord", "signal", "telegram", "whatsapp", "googlechat", "line", "matrix", "msteams", "zalo"])";

// A document whose plugins need nothing done; `entries`, `slots` and `rest` are JSON
// member lists added to it.
std::string settled(const std::string& entries = "", const std::string& slots = R"("memory": "memory-core")",
                    const std::string& rest = "") {
    // Doubled braces come out as single ones in the formatted text. The commas before `entries`
    // and `rest` are written only when those are filled, because a trailing comma would make the
    // JSON invalid. `slots` has no such guard as it stands alone in its object.
    return fmt::format(R"({{"plugins": {{{}, "entries": {{"lossless-vale": {{"enabled": true}}{}{}}}, "slots": {{{}}}}}{}{}}})",
                       kAllDenied, entries.empty() ? "" : ", ", entries, slots, rest.empty() ? "" : ", ", rest);
}

TEST(ChannelCleanup, ChangesAndLinesFollowTheUserListAndTheMembers) {
    struct Case {
        const char* what;
        std::string input;  // JSON
        // Channel ids the user switched on. They are not added to the deny list and stay enabled,
        // but listing "prometheus" here does not save it.
        std::vector<std::string> user;
        std::string expected;  // JSON of the document afterwards
        Lines lines;           // without the closing line
    };
    // In the second case ten ids less telegram leave nine, and slack is already denied, so eight
    // are appended after the untouched 5. Discord accounts sit in an array: one with an id is
    // reported by it, one without by its position from zero, so the third is account-2. The 7 and
    // the text "true" are left alone because only a boolean true is switched off. Channels are
    // reported in key order, discord before kestrun, since the JSON object sorts its names.
    const Case cases[] = {
        {"nothing to do", settled(), {}, settled(), {}},
        {"a user list keeps its plugin and denies the other nine",
         R"({"plugins": {"deny": ["slack", 5], "entries": {"telegram": {"enabled": true}, "slack": {"enabled": true}}}})",
         {"telegram"},
         R"({"plugins": {"deny": ["slack", 5, "discord", "signal", "whatsapp", "googlechat", "line", "matrix", "msteams", "zalo"],
                         "entries": {"telegram": {"enabled": true}, "slack": {"enabled": false}, "lossless-vale": {"enabled": true}},
                         "slots": {"memory": "memory-core"}}})",
         {"[Gateway] Added to plugins.deny: discord", "[Gateway] Added to plugins.deny: signal",
          "[Gateway] Added to plugins.deny: whatsapp", "[Gateway] Added to plugins.deny: googlechat",
          "[Gateway] Added to plugins.deny: line", "[Gateway] Added to plugins.deny: matrix",
          "[Gateway] Added to plugins.deny: msteams", "[Gateway] Added to plugins.deny: zalo",
          "[Gateway] Disabled plugin: slack", "[Gateway] Keeping user-enabled plugin: telegram",
          "[Gateway] Set plugins.slots.memory=memory-core (was: '')", "[Gateway] Enabled lossless-vale plugin entry"}},
        {"a complete deny list and an enabled text \"true\" change nothing",
         settled(R"("slack": {"enabled": "true"})"), {}, settled(R"("slack": {"enabled": "true"})"), {}},
        {"prometheus goes off whatever the user list says", settled(R"("prometheus": {"enabled": true})"), {"prometheus"},
         settled(R"("prometheus": {"enabled": false})"), {"[Gateway] Disabled plugin: prometheus"}},
        {"the none memory slot, the context engine and pinchtab",
         settled(R"("pinchtab": {})", R"("memory": "none", "contextEngine": "x")"), {}, settled(),
         {"[Gateway] Set plugins.slots.memory=memory-core (was: 'none')", "[Gateway] Removed obsolete plugins.slots.contextEngine",
          "[Gateway] Removed stale pinchtab plugin (replaced by built-in browser tool)"}},
        {"another memory plugin and a disabled lossless-vale entry are kept",
         R"({"plugins": {"deny": [], "entries": {"lossless-vale": {"enabled": false}}, "slots": {"memory": "memory-lance"}}})",
         {"slack", "discord", "signal", "telegram", "whatsapp", "googlechat", "line", "matrix", "msteams", "zalo"},
         R"({"plugins": {"deny": [], "entries": {"lossless-vale": {"enabled": false}}, "slots": {"memory": "memory-lance"}}})",
         {"[Gateway] Keeping user-enabled plugin: slack", "[Gateway] Keeping user-enabled plugin: discord",
          "[Gateway] Keeping user-enabled plugin: signal", "[Gateway] Keeping user-enabled plugin: telegram",
          "[Gateway] Keeping user-enabled plugin: whatsapp", "[Gateway] Keeping user-enabled plugin: googlechat",
          "[Gateway] Keeping user-enabled plugin: line", "[Gateway] Keeping user-enabled plugin: matrix",
          "[Gateway] Keeping user-enabled plugin: msteams", "[Gateway] Keeping user-enabled plugin: zalo"}},
        {"channel keys stripped; accounts switched off in both layouts",
         settled("", R"("memory": "memory-core")", R"("channels": {
             "kestrun": {"enabled": true, "userEnabled": false},
             "telegram": {"accounts": {"a": {"enabled": true}, "b": {"enabled": false}}},
             "discord": {"accounts": [{"id": "main-bot", "enabled": true}, 7, {"enabled": true}, {"enabled": "true"}]},
             "slack": {"accounts": {"a": {"enabled": true}}}})"),
         {"slack"},
         settled("", R"("memory": "memory-core")", R"("channels": {
             "kestrun": {},
             "telegram": {"accounts": {"a": {"enabled": false}, "b": {"enabled": false}}},
             "discord": {"accounts": [{"id": "main-bot", "enabled": false}, 7, {"enabled": false}, {"enabled": "true"}]},
             "slack": {"accounts": {"a": {"enabled": true}}}})"),
         {"[Gateway] Keeping user-enabled plugin: slack", "[Gateway] Disabled channel account: discord.main-bot",
          "[Gateway] Disabled channel account: discord.account-2", "[Gateway] Removed invalid channels.kestrun.enabled key",
          "[Gateway] Removed invalid channels.kestrun.userEnabled key",
          "[Gateway] Keeping user-enabled channel accounts: slack", "[Gateway] Disabled channel account: telegram.a"}},
        {"members of another kind are skipped",
         R"({"plugins": {"deny": "slack", "entries": 5, "slots": []}, "channels": {"x": 1}})", {},
         R"({"plugins": {"deny": "slack", "entries": 5, "slots": []}, "channels": {"x": 1}})", {}},
        {"a top level of another kind", "[1]", {}, "[1]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json input = json::parse(c.input);
        // Work on a copy, so the untouched input remains to compare with.
        json doc = input;
        const auto report = clean_channel_plugins(doc, c.user);
        EXPECT_EQ(doc, json::parse(c.expected));
        // The flag follows the document, not the report: a run that only keeps user plugins gives
        // lines and still counts as unchanged.
        EXPECT_EQ(report.changed, doc != input);
        EXPECT_EQ(report.lines, c.lines);
    }
}

class SanitizeTest : public ConfigTest {
protected:
    // One run over the files on disk, returned as the lines it wrote to stderr.
    Lines run() { return testing::stderr_lines_of(sanitize_channel_plugins); }
};

TEST_F(SanitizeTest, WritesOnlyWhenSomethingChangedAndReadsTheListBesideTheConfig) {
    // With no configuration file the run is silent, and it must not create the state folder as a
    // side effect.
    EXPECT_EQ(run(), Lines{});
    EXPECT_FALSE(fs::exists(state())) << "nothing is created without a configuration";

    testing::write_text(panel_channels_path(state()), R"(["telegram"])");
    testing::write_text(config(), R"({"channels": {"telegram": {"accounts": {"a": {"enabled": true}}}}})");
    auto lines = run();
    // Stops the test here if nothing was reported, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[Gateway] Config saved with channels/plugins cleaned up");
    EXPECT_NE(std::ranges::find(lines, "[Gateway] Keeping user-enabled channel accounts: telegram"), lines.end());
    const auto doc = json::parse(testing::slurp(config()));
    EXPECT_EQ(doc["channels"]["telegram"]["accounts"]["a"]["enabled"], true);
    // The file had no plugins member, so the whole deny list is new: ten ids less the user's
    // telegram.
    EXPECT_EQ(doc["plugins"]["deny"].size(), 9u);
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(mode(config()), 0600u);
    EXPECT_FALSE(fs::exists(config_backup_path(config())));

    // The inode tells whether a new file took the place of the old one, which comparing equal
    // contents could not show.
    const auto written = inode(config());
    // The second run finds its own result. It still names what it keeps, but ends with the line
    // for no change instead of the saved one.
    EXPECT_EQ(run(), (Lines{"[Gateway] Keeping user-enabled plugin: telegram",
                            "[Gateway] Keeping user-enabled channel accounts: telegram",
                            "[Gateway] No channel plugins to disable"}));
    EXPECT_EQ(inode(config()), written);
}

TEST_F(SanitizeTest, TheUserListComesFromTheMovedStateFolder) {
    const fs::path moved = root / "moved-state";
    setenv("DRUMVALE_STATE_DIR", moved.c_str(), 1);
    testing::write_text(panel_channels_path(state()), R"(["slack"])");  // ~/.drumvale: not the folder in use
    // The two lists name different channels, so the deny list reveals which was read. With this
    // one in use discord is left out and slack is denied; with the other it would be the reverse.
    testing::write_text(panel_channels_path(moved), R"(["discord"])");
    testing::write_text(moved / "drumvale.json", "{}");
    run();
    // Cleared before the file is parsed, since a parse that throws would otherwise leave the
    // variable set for later tests in the same process.
    unsetenv("DRUMVALE_STATE_DIR");
    const auto deny = json::parse(testing::slurp(moved / "drumvale.json"))["plugins"]["deny"];
    EXPECT_EQ(std::ranges::count(deny, json("discord")), 0);
    EXPECT_EQ(std::ranges::count(deny, json("slack")), 1);
}

TEST_F(SanitizeTest, UnusableConfigurationIsLeftAloneAndAFailedWriteIsSaid) {
    // Unquoted names and comments are not strict JSON. The run must then stay silent and leave the
    // text exactly as it was, comment included.
    const std::string json5 = "{ plugins: {}, // comment\n}";
    testing::write_text(config(), json5);
    EXPECT_EQ(run(), Lines{});
    EXPECT_EQ(testing::slurp(config()), json5);

    testing::write_text(config(), "{}");
    // The existing "{}" is only two bytes, so the limit of 10 is met by the cleaned text alone and
    // the failure comes at the write.
    setenv("KESTRUN_CONFIG_MAX_BYTES", "10", 1);  // every new text is too long
    auto lines = run();
    // Unset before the checks, because a failing ASSERT returns from the test at once and would
    // skip it.
    unsetenv("KESTRUN_CONFIG_MAX_BYTES");
    EXPECT_EQ(testing::slurp(config()), "{}");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("[Gateway] Failed to write config: ")) << lines.back();
    // A failed write must not also be announced as a save, and the old text has to survive it.
    EXPECT_EQ(std::ranges::find(lines, "[Gateway] Config saved with channels/plugins cleaned up"), lines.end());
}

}  // namespace
}  // namespace kestrun::config
