// The log-on entry on Linux beside autostart_test.cpp: an XDG autostart file, read as a
// desktop reads it.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/autostart.h"
#include "platform/autostart_linux.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

const AutostartEntry kEntry{"SomeApp", "Some App"};

class AutostartEntryTest : public testing::ScratchEnv {
protected:
    fs::path entry() const { return config_home() / "autostart" / "SomeApp.desktop"; }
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

// The entry is a Desktop Entry file on Linux (a registry value on Windows): readable by
// all (0644), its Exec line read back whole however the path is quoted.
TEST_F(AutostartEntryTest, TheEntryFileRunsAnyPathWholeAndLeavesNothingBehind) {
    const fs::path program = root / "Program Files" / "it's \"quoted\" 100% $HOME `id` back\\slash\ttab" / "some-app";
    ASSERT_TRUE(write_autostart_entry(kEntry, program));
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(exec_argv(entry()), std::vector<std::string>{program.string()}) << slurp(entry());
    EXPECT_EQ(slurp(entry()), autostart_entry_text(kEntry, program.string()));

    ASSERT_TRUE(write_autostart_entry(kEntry, program));
    EXPECT_TRUE(remove_autostart_entry(kEntry.name));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(remove_autostart_entry(kEntry.name));
    EXPECT_TRUE(fs::is_empty(entry().parent_path())) << "no partial file is left behind";
}

// XDG_CONFIG_HOME is the XDG desktops' setting; Windows has one Run key.
TEST_F(AutostartEntryTest, EntriesLiveInTheConfigFolderTheEnvironmentNames) {
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(write_autostart_entry(kEntry, "/opt/some-app"));
    EXPECT_TRUE(fs::exists(home() / ".config/autostart/SomeApp.desktop"));

    setenv("XDG_CONFIG_HOME", (root / "elsewhere").c_str(), 1);
    EXPECT_EQ(autostart_entry_enabled(kEntry.name), false);
    ASSERT_TRUE(write_autostart_entry(kEntry, "/opt/some-app"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/autostart/SomeApp.desktop"));
}

// GLib's launcher is how a Linux desktop starts the entry.
TEST_F(AutostartEntryTest, ADesktopLauncherRunsTheProgramWithNoArguments) {
    // GLib's launcher checks that the program exists before expanding "%%", so this path
    // has every other special character but no percent sign.
    const fs::path program = root / "Program Files" / "it's \"quoted\" $HOME `id` back\\slash" / "some-app";
    fs::create_directories(program.parent_path());
    fs::copy_file(testing::fake_program("fake_panel"), program);
    ASSERT_TRUE(write_autostart_entry(kEntry, program));

    const fs::path record = root / "record.jsonl";
    setenv("FAKE_PANEL_RECORD", record.c_str(), 1);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << slurp(entry());
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Some App");
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    for (int i = 0; i < 1000 && slurp(record).empty(); ++i) std::this_thread::sleep_for(10ms);
    unsetenv("FAKE_PANEL_RECORD");
    EXPECT_EQ(slurp(record), "[]\n") << "no arguments";
}

// A desktop's settings switch an entry off without removing it; the entry then no longer
// starts the program, and says so. Hidden and X-GNOME-Autostart-enabled are XDG keys.
TEST_F(AutostartEntryTest, AnEntryTheDesktopSwitchedOffIsOff) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=Some App\nExec=/opt/some-app\n";
    struct Case {
        std::string keys;
        bool enabled;
    } cases[] = {
        {"", true},
        {"X-GNOME-Autostart-enabled=true\n", true},
        {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"Hidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"Hidden=true\nX-GNOME-Autostart-enabled=false\n", false},
        {"Hidden=false\nX-GNOME-Autostart-enabled=false\n", false},
        {"Hidden=maybe\n", true},
    };
    for (const auto& c : cases) {
        write_text(entry(), head + c.keys);
        EXPECT_EQ(autostart_entry_enabled(kEntry.name), c.enabled) << c.keys;
    }
    write_text(entry(), "not a desktop entry at all");
    EXPECT_EQ(autostart_entry_enabled(kEntry.name), false) << "a desktop skips what it cannot read";

    // Switching on again writes a fresh entry that is on.
    write_text(entry(), head + "Hidden=true\nX-GNOME-Autostart-enabled=false\n");
    ASSERT_TRUE(write_autostart_entry(kEntry, "/opt/some-app"));
    EXPECT_EQ(autostart_entry_enabled(kEntry.name), true);
}

// The Exec value's escapes are the Desktop Entry rules'.
TEST(DesktopExecValue, EscapesQuotingThenStringLevel) {
    EXPECT_EQ(desktop_exec_value("/opt/k/kestrun-panel"), "\"/opt/k/kestrun-panel\"");
    EXPECT_EQ(desktop_exec_value("/a b/\"q\"/$x/`y`/50%"), R"("/a b/\\"q\\"/\\$x/\\`y\\`/50%%")");
    EXPECT_EQ(desktop_exec_value("/back\\slash"), R"("/back\\\\slash")");
    EXPECT_EQ(desktop_exec_value("/new\nline"), R"("/new\nline")");
}

// A configuration folder that is a file exists only where the entry is a file.
TEST_F(AutostartEntryTest, AnUnwritablePlaceFailsTheChangeNotTheLookUp) {
    // The configuration folder is a file: the entry cannot be written, and is absent.
    fs::remove_all(config_home());
    write_text(config_home(), "not a folder");
    auto blocked = write_autostart_entry(kEntry, root / "some-app");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().stage, AutostartFailure::Apply);
    EXPECT_FALSE(blocked.error().text.empty());
    EXPECT_EQ(autostart_entry_enabled(kEntry.name), false);
    EXPECT_TRUE(remove_autostart_entry(kEntry.name));
}

}  // namespace
}  // namespace kestrun::platform
