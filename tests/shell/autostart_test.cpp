#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/autostart.h"
#include "shell/command_table.h"
#include "support/test_env.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::slurp;
using testing::write_text;

class AutostartTest : public testing::ScratchEnv {
protected:
    fs::path entry() const { return config_home() / "autostart" / "KestrunPanel.desktop"; }
};

// Reads an entry's Exec line the way a desktop reads it: the string escapes of the file
// (GKeyFile), the field codes ("%%" is a percent sign), then the quoting (a shell-like
// parse, which GLib's launcher uses too).
std::vector<std::string> exec_argv(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
            std::string expanded;
            for (const char* p = exec; *p != '\0'; ++p) {
                if (*p == '%' && p[1] == '%') ++p;
                expanded += *p;
            }
            gint argc = 0;
            gchar** parsed = nullptr;
            if (g_shell_parse_argv(expanded.c_str(), &argc, &parsed, nullptr)) {
                for (gint i = 0; i < argc; ++i) argv.emplace_back(parsed[i]);
                g_strfreev(parsed);
            }
            g_free(exec);
        }
    }
    g_key_file_free(file);
    return argv;
}

TEST_F(AutostartTest, EntryRoundTripKeepsAnyPathWhole) {
    EXPECT_EQ(get_autostart(), false);
    EXPECT_TRUE(set_autostart(false, [] { return Result<fs::path>(fs::path("/unused")); }))
        << "switching off an absent entry succeeds";

    const fs::path program = root / "Program Files" / "it's \"quoted\" 100% $HOME `id` back\\slash\ttab" / "kestrun-panel";
    ASSERT_TRUE(set_autostart(true, [&] { return Result<fs::path>(program); }));
    EXPECT_EQ(get_autostart(), true);
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(exec_argv(entry()), std::vector<std::string>{program.string()}) << slurp(entry());

    // Switching on again rewrites the entry; switching off twice is fine.
    ASSERT_TRUE(set_autostart(true, [&] { return Result<fs::path>(program); }));
    EXPECT_TRUE(set_autostart(false));
    EXPECT_EQ(get_autostart(), false);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(set_autostart(false));
}

TEST_F(AutostartTest, ADesktopLauncherRunsOurProgramWithNoArguments) {
    // GLib's launcher checks that the program exists before expanding "%%", so this path
    // has every other special character but no percent sign.
    const fs::path program = root / "Program Files" / "it's \"quoted\" $HOME `id` back\\slash" / "kestrun-panel";
    fs::create_directories(program.parent_path());
    fs::copy_file(testing::fake_program("fake_panel"), program);
    ASSERT_TRUE(set_autostart(true, [&] { return Result<fs::path>(program); }));

    const fs::path record = root / "record.jsonl";
    setenv("FAKE_PANEL_RECORD", record.c_str(), 1);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << slurp(entry());
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    for (int i = 0; i < 1000 && slurp(record).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(record), "[]\n") << "no arguments: the watchdog role";
}

TEST(DesktopExecValue, EscapesQuotingThenStringLevel) {
    EXPECT_EQ(desktop_exec_value("/opt/k/kestrun-panel"), "\"/opt/k/kestrun-panel\"");
    EXPECT_EQ(desktop_exec_value("/a b/\"q\"/$x/`y`/50%"), R"("/a b/\\"q\\"/\\$x/\\`y\\`/50%%")");
    EXPECT_EQ(desktop_exec_value("/back\\slash"), R"("/back\\\\slash")");
    EXPECT_EQ(desktop_exec_value("/new\nline"), R"("/new\nline")");
}

TEST_F(AutostartTest, FailuresCarryTheirTexts) {
    auto no_exe = set_autostart(true, [] { return Result<fs::path>(fail("No such file or directory (os error 2)")); });
    ASSERT_FALSE(no_exe);
    EXPECT_EQ(no_exe.error(), "Failed to get exe path: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(entry()));

    // The configuration folder is a file: the entry cannot be written.
    fs::remove_all(config_home());
    write_text(config_home(), "not a folder");
    auto blocked = set_autostart(true, [&] { return Result<fs::path>(root / "kestrun-panel"); });
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("reg add failed: ")) << blocked.error();
    EXPECT_EQ(get_autostart(), false);
    EXPECT_TRUE(set_autostart(false));
}

TEST(SessionCommands, AreTheFiveSynchronousOnes) {
    for (const char* name :
         {"get_autostart", "set_autostart", "load_crash_session", "save_crash_session", "clear_crash_session"}) {
        const auto* spec = command_table().find(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->mode, Mode::Sync) << name;
    }
}

}  // namespace
}  // namespace kestrun
