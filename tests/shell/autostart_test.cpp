/*
 * Switches the panel's autostart on and off and checks the desktop entry this writes or removes
 * below the configuration folder. The caller hands set_autostart() a function that finds the
 * executable, which lets the tests choose the path or make the search fail. The last test looks up
 * the session commands in the command table without running them.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "shell/autostart.h"
#include "shell/command_table.h"
#include "support/test_env.h"

namespace kestrun::shell {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_text;

class AutostartTest : public testing::ScratchEnv {
protected:
    fs::path entry() const { return config_home() / "autostart" / "KestrunPanel.desktop"; }
};

// The entry mechanism itself is tested in tests/platform/autostart_test.cpp; here, the
// panel's own entry and texts.
TEST_F(AutostartTest, TheSwitchIsThePanelsOwnEntry) {
    EXPECT_EQ(get_autostart(), false);
    EXPECT_TRUE(set_autostart(false, [] { return Result<fs::path>(fs::path("/unused")); }))
        << "switching off an absent entry succeeds";

    // The path contains a space, which is why the expected Exec value stands in quotes.
    ASSERT_TRUE(set_autostart(true, [&] { return Result<fs::path>(fs::path("/opt/Kestrun Panel/kestrun-panel")); }));
    EXPECT_EQ(get_autostart(), true);
    EXPECT_EQ(slurp(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestrun Panel\n"
              "Exec=\"/opt/Kestrun Panel/kestrun-panel\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");

    // Switching on again rewrites the entry; switching off twice is fine.
    ASSERT_TRUE(set_autostart(true, [&] { return Result<fs::path>(root / "kestrun-panel"); }));
    EXPECT_TRUE(set_autostart(false));
    EXPECT_EQ(get_autostart(), false);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(set_autostart(false));
}

TEST_F(AutostartTest, FailuresCarryTheirTexts) {
    // The search's own error is kept behind a prefix, and a failed search leaves no entry behind.
    auto no_exe = set_autostart(true, [] { return Result<fs::path>(fail("No such file or directory (os error 2)")); });
    ASSERT_FALSE(no_exe);
    EXPECT_EQ(no_exe.error(), "Failed to get exe path: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(entry()));

    // The configuration folder is a file: the entry cannot be written.
    fs::remove_all(config_home());
    // A plain file now stands where the folder was, so no "autostart" folder can be made below it.
    // The real folder has to be removed first for the file to take its name.
    write_text(config_home(), "not a folder");
    auto blocked = set_autostart(true, [&] { return Result<fs::path>(root / "kestrun-panel"); });
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("reg add failed: ")) << blocked.error();
    // An unreachable entry counts as switched off and not as an error, and switching off again
    // still succeeds.
    EXPECT_EQ(get_autostart(), false);
    EXPECT_TRUE(set_autostart(false));
}

// The mode is read from the table and no body runs, so this test needs no scratch environment.
TEST(SessionCommands, AreTheFiveSynchronousOnes) {
    for (const char* name :
         {"get_autostart", "set_autostart", "load_crash_session", "save_crash_session", "clear_crash_session"}) {
        const auto* spec = command_table().find(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->mode, Mode::Sync) << name;
    }
}

}  // namespace
}  // namespace kestrun::shell
