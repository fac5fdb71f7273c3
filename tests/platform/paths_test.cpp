// The environment and the executable's path on every system. Known folders and the
// temporary folder: paths_windows_test.cpp (and, on Linux, the tests of the features that
// use them).
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

class PathsTest : public kestrun::testing::ScratchEnv {};

TEST_F(PathsTest, EnvironmentPassesUnicodeBothWaysAndEmptyIsUnset) {
    const std::string value = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91";  // "grüß € 🔑"
    set_env("KESTRUN_TEST_VALUE", value);
    EXPECT_EQ(env("KESTRUN_TEST_VALUE"), value);

    const std::string long_value(5000, 'v');  // beyond the first buffer
    set_env("KESTRUN_TEST_VALUE", long_value);
    EXPECT_EQ(env("KESTRUN_TEST_VALUE"), long_value);

    set_env("KESTRUN_TEST_VALUE", "");
    EXPECT_EQ(env("KESTRUN_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(env("KESTRUN_NEVER_SET"), std::nullopt);
}

TEST_F(PathsTest, ExecutablePathNamesThisProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), testing::program_file_name("test_platform"));
    EXPECT_TRUE(path->is_absolute());
    EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace kestrun::platform
