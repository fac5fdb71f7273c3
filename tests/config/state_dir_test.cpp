/*
 * Checks how the gateway's state folder, its configuration file and the backup's name are found.
 * gateway_state_dir goes by environment variables first and existing folders second;
 * gateway_config_path then picks a file name inside the state folder. The tests set variables and
 * create files under the scratch root, then compare the paths. The last test asks the same through
 * the commands, whose answers are JSON text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "config/state_dir.h"
#include "config_fixture.h"

namespace kestrun::config {
namespace {

using testing::write_text;

class StateDirTest : public ConfigTest {};

TEST_F(StateDirTest, GatewayStateDir_FollowsVariablesThenExistingFolders) {
    struct Case {
        const char* name;
        std::optional<std::string> drumvale_var;  // "@" is replaced by the scratch root
        std::optional<std::string> morvane_var;
        bool drumvale_dir, morvane_dir, drumvale_is_file;
        std::string expected;  // "~" is the home folder, "@" the scratch root
    };
    // The order is DRUMVALE_STATE_DIR, MORVANE_STATE_DIR, an existing ~/.drumvale, an existing
    // ~/.morvane, and ~/.drumvale again when nothing exists. In "both empty" neither variable
    // counts and only the legacy folder is there, so ~/.morvane is the answer.
    const Case cases[] = {
        {"variable wins, need not exist", "@/custom", "@/legacy", true, true, false, "@/custom"},
        {"legacy variable", std::nullopt, "@/legacy", true, false, false, "@/legacy"},
        {"empty variable counts as unset", "", "@/legacy", false, false, false, "@/legacy"},
        {"both empty", "", "", false, true, false, "~/.morvane"},
        {"not UTF-8 counts as unset", "@/bad\xff", std::nullopt, false, false, false, "~/.drumvale"},
        {"both folders: .drumvale", std::nullopt, std::nullopt, true, true, false, "~/.drumvale"},
        {"only the legacy folder", std::nullopt, std::nullopt, false, true, false, "~/.morvane"},
        {"a file counts as existing", std::nullopt, std::nullopt, false, true, true, "~/.drumvale"},
        {"nothing exists", std::nullopt, std::nullopt, false, false, false, "~/.drumvale"},
    };
    // Only a leading mark is replaced, so "@/custom" becomes the scratch root plus "/custom". An
    // empty text passes through unchanged, which the cases with empty variables need.
    auto expand = [&](std::string s) {
        if (s.starts_with("@")) return (root.string() + s.substr(1));
        if (s.starts_with("~")) return (home().string() + s.substr(1));
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the previous case left here would change the lookup, so both names are cleared
        // first, be they folders or files.
        fs::remove_all(home() / ".drumvale");
        fs::remove_all(home() / ".morvane");
        if (c.drumvale_dir) fs::create_directories(home() / ".drumvale");
        if (c.drumvale_is_file) write_text(home() / ".drumvale", "x");
        if (c.morvane_dir) fs::create_directories(home() / ".morvane");
        // An empty text sets the variable to nothing, while nullopt removes it, along with any
        // value from the case before.
        if (c.drumvale_var) setenv("DRUMVALE_STATE_DIR", expand(*c.drumvale_var).c_str(), 1);
        else unsetenv("DRUMVALE_STATE_DIR");
        if (c.morvane_var) setenv("MORVANE_STATE_DIR", expand(*c.morvane_var).c_str(), 1);
        else unsetenv("MORVANE_STATE_DIR");

        auto dir = gateway_state_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->string(), expand(c.expected));
        EXPECT_FALSE(fs::exists(root / "custom")) << "the lookup never creates the folder";
    }
}

TEST_F(StateDirTest, GatewayConfigPath_TakesTheFirstExistingName) {
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    };
    // Together the cases fix the order drumvale.json, drumvale.json5, config.json, config.json5,
    // with drumvale.json as the answer when none exists. The winner is created last in some of
    // them, so the order of creation plays no part.
    const Case cases[] = {
        {{}, "drumvale.json"},
        {{"drumvale.json5", "config.json"}, "drumvale.json5"},
        {{"config.json5"}, "config.json5"},
        {{"config.json5", "config.json"}, "config.json"},
        {{"config.json", "drumvale.json5", "drumvale.json"}, "drumvale.json"},
        {{"drumvale.json/"}, "drumvale.json"},  // a folder of that name counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(state());
        fs::create_directories(state());
        for (const auto& name : c.existing) {
            // A trailing slash in the table asks for a folder instead of a file.
            if (name.ends_with("/")) fs::create_directories(state() / name);
            else write_text(state() / name, "{}");
        }
        auto path = gateway_config_path();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, state() / c.expected);
    }
}

TEST(ConfigBackupPath, ReplacesTheLastExtension) {
    // The extension is replaced by .json.bak, not extended, so drumvale.json5 and drumvale.json
    // share one backup name.
    const std::pair<const char*, const char*> cases[] = {
        {"/s/drumvale.json", "/s/drumvale.json.bak"},
        {"/s/drumvale.json5", "/s/drumvale.json.bak"},
        {"/s/config.json5", "/s/config.json.bak"},
        {"/s/config.json", "/s/config.json.bak"},
    };
    for (const auto& [config, backup] : cases) EXPECT_EQ(config_backup_path(config), fs::path(backup));
}

TEST_F(StateDirTest, PathCommands_AnswerThePathAndWhetherItExists) {
    EXPECT_EQ(call("config_exists"), std::make_pair(true, std::string("false")));
    EXPECT_EQ(call("get_config_path_info"), std::make_pair(true, json(config().string()).dump()));
    // Asking for the path or whether it exists must not create the state folder.
    EXPECT_FALSE(fs::exists(state()));

    fs::create_directories(config());  // a folder in the file's place exists too
    EXPECT_EQ(call("config_exists"), std::make_pair(true, std::string("true")));

    // The byte 0xFF is not valid UTF-8 and cannot stand in JSON text. The answer carries the
    // replacement character U+FFFD, bytes EF BF BD, in its place, so the command still succeeds
    // but its text is not the exact path on disk.
    const fs::path odd_home = root / "h\xff";
    fs::create_directories(odd_home);
    setenv("HOME", odd_home.c_str(), 1);
    auto info = call("get_config_path_info");
    ASSERT_TRUE(info.first);
    EXPECT_EQ(json::parse(info.second).get<std::string>(), root.string() + "/h\xEF\xBF\xBD/.drumvale/drumvale.json");
}

}  // namespace
}  // namespace kestrun::config
