// The known folders, the temporary directory, the environment and the executable's path
// on Windows.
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

TEST_F(PathsWindowsTest, EnvironmentPassesUnicodeBothWaysAndEmptyIsUnset) {
    const std::string value = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91";  // "grüß € 🔑"
    set_env("KESTRUN_TEST_VALUE", value);
    EXPECT_EQ(env("KESTRUN_TEST_VALUE"), value);
    wchar_t wide[64] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"KESTRUN_TEST_VALUE", wide, 64), 0u);
    EXPECT_EQ(std::wstring(wide), L"gr\u00FC\u00DF \u20AC \U0001F511");

    const std::string long_value(5000, 'v');  // beyond the first buffer
    set_env("KESTRUN_TEST_VALUE", long_value);
    EXPECT_EQ(env("KESTRUN_TEST_VALUE"), long_value);

    set_env("KESTRUN_TEST_VALUE", "");
    EXPECT_EQ(env("KESTRUN_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(env("KESTRUN_NEVER_SET"), std::nullopt);
}

TEST_F(PathsWindowsTest, ExecutablePathNamesThisProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), L"test_platform.exe");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(PathsWindowsTest, DownloadsFolderExists) {
    auto dir = download_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_directory(*dir));
}

}  // namespace
}  // namespace kestrun::platform
