// The download folder on Linux beside download_dir_test.cpp: XDG_DOWNLOAD_DIR, a private mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::ScratchEnv;

class DownloadDir : public ScratchEnv {};

// XDG_DOWNLOAD_DIR and the 0700 mode are Linux's; Windows asks for its known Downloads folder.
TEST_F(DownloadDir, IsMadePrivateUnderHomeUnlessTheVariableNamesOne) {
    unsetenv("XDG_DOWNLOAD_DIR");
    auto dir = download_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, home() / "Downloads");
    struct stat st {};
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    setenv("XDG_DOWNLOAD_DIR", (root / "dl").c_str(), 1);
    auto named = download_dir();
    unsetenv("XDG_DOWNLOAD_DIR");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, root / "dl");
}

}  // namespace
}  // namespace kestrun::platform
