// The known folders, the temporary directory and the environment's UTF-16 side on Windows,
// beside paths_test.cpp.
#include <gtest/gtest.h>

#include <shlobj.h>

#include "platform/paths.h"
#include "platform/windows/system.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

class PathsWindowsTest : public kestrun::testing::ScratchEnv {};

fs::path known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    EXPECT_EQ(::SHGetKnownFolderPath(id, 0, nullptr, &path), S_OK);
    fs::path folder(path == nullptr ? L"" : path);
    ::CoTaskMemFree(path);
    return folder;
}

// The known folders are Windows' (SHGetKnownFolderPath); Linux reads HOME and the XDG variables.
TEST_F(PathsWindowsTest, KnownFoldersAreTheSystemsExistingFolders) {
    const struct {
        const char* what;
        std::optional<fs::path> (*query)();
        const KNOWNFOLDERID& id;
    } cases[] = {
        {"profile", home_dir, FOLDERID_Profile},
        {"local application data", local_data_dir, FOLDERID_LocalAppData},
        {"roaming application data", config_home_dir, FOLDERID_RoamingAppData},
    };
    for (const auto& c : cases) {
        const auto folder = c.query();
        ASSERT_TRUE(folder) << c.what;
        EXPECT_EQ(*folder, known_folder(c.id)) << c.what;
        EXPECT_TRUE(folder->is_absolute()) << c.what;
        EXPECT_TRUE(fs::is_directory(*folder)) << c.what;
    }
    // The install root's folder lies in the profile, as Windows lays it out.
    EXPECT_EQ(local_data_dir()->native().rfind(home_dir()->native(), 0), 0u);
}

// Windows names the user's own temporary folder; Linux makes a private kestrun-<uid> one.
TEST_F(PathsWindowsTest, TheTemporaryDirectoryIsTheOneTheSystemNames) {
    auto temp = user_temp_dir();
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_TRUE(fs::equivalent(*temp, tmp()));
    EXPECT_EQ(*temp, panel_temp());

    // Missing, it is created; a file in its place is refused.
    const auto missing = root / "later-temp";
    set_env("TMP", missing.string());
    ASSERT_TRUE(user_temp_dir());
    EXPECT_TRUE(fs::is_directory(missing));
    const auto file = root / "a-file";
    kestrun::testing::write_text(file, "x");
    set_env("TMP", file.string());
    EXPECT_FALSE(user_temp_dir());
}

// The system keeps the environment in UTF-16; set_env's UTF-8 must arrive as those words.
TEST_F(PathsWindowsTest, TheEnvironmentIsUtf16ToTheSystem) {
    set_env("KESTRUN_TEST_VALUE", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91");
    wchar_t wide[64] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"KESTRUN_TEST_VALUE", wide, 64), 0u);
    EXPECT_EQ(std::wstring(wide), L"gr\u00FC\u00DF \u20AC \U0001F511");
    set_env("KESTRUN_TEST_VALUE", "");
}

}  // namespace
}  // namespace kestrun::platform
