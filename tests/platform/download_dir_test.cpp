// The download folder and the names of downloaded files, on every system.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::write_text;

class DownloadDirTest : public kestrun::testing::ScratchEnv {};

TEST_F(DownloadDirTest, TheFolderExists) {
    auto dir = download_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(DownloadDirTest, PageNamesKeepOnlyTheirLastPartAndNeverReplaceAFile) {
    const fs::path folder = root / "dl";
    fs::create_directories(folder);
    struct Case {
        std::string suggested;
        std::string expected;
    };
    // Both slashes separate parts on every system, so "a/b\c.txt" becomes "c.txt". A suggestion
    // with no usable last part falls back to "download". Two cases can expect that name because
    // the function only picks a path and creates no file.
    for (const auto& c : std::vector<Case>{{"panel-logs-2026-01-02.txt", "panel-logs-2026-01-02.txt"},
                                           {"../../.bashrc", ".bashrc"},
                                           {"a/b\\c.txt", "c.txt"},
                                           {"..", "download"},
                                           {"", "download"}}) {
        EXPECT_EQ(unused_file_name(folder, c.suggested), folder / c.expected) << c.suggested;
    }
    // With "log.txt" and "log (1).txt" both taken, the counter moves on to 2, placed before the
    // extension so the file keeps its type.
    write_text(folder / "log.txt", "old");
    write_text(folder / "log (1).txt", "old");
    EXPECT_EQ(unused_file_name(folder, "log.txt"), folder / "log (2).txt");
}

}  // namespace
}  // namespace kestrun::platform
