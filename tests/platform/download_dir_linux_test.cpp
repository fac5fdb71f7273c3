#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::ScratchEnv;
using kestrun::testing::write_text;

class DownloadDir : public ScratchEnv {};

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

TEST_F(DownloadDir, PageNamesKeepOnlyTheirLastPartAndNeverReplaceAFile) {
    const fs::path folder = root / "dl";
    fs::create_directories(folder);
    struct Case {
        std::string suggested;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"panel-logs-2026-01-02.txt", "panel-logs-2026-01-02.txt"},
                                           {"../../.bashrc", ".bashrc"},
                                           {"a/b\\c.txt", "c.txt"},
                                           {"..", "download"},
                                           {"", "download"}}) {
        EXPECT_EQ(unused_file_name(folder, c.suggested), folder / c.expected) << c.suggested;
    }
    write_text(folder / "log.txt", "old");
    write_text(folder / "log (1).txt", "old");
    EXPECT_EQ(unused_file_name(folder, "log.txt"), folder / "log (2).txt");
}

}  // namespace
}  // namespace kestrun::platform
