// The archive writer's output as the system's tar and gzip read it.
#include <gtest/gtest.h>

#include "account/memory_archive.h"
#include "archive_helpers.h"
#include "support/test_env.h"
#include "system_tar_linux.h"

namespace kestrun::account {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::slurp;
using testing::shell_output;
using testing::system_tar_listing;

class MemoryArchiveTest : public kestrun::testing::ScratchEnv {};

using testing::build_memory_archive;
using testing::kLongMemberName;

TEST_F(MemoryArchiveTest, GoldenListingBySystemTar) {
    const auto bytes = build_memory_archive({{"workspace/MEMORY.md", "# memory\n"},
                                             {"workspace/memory/2024/notes.md", std::string(700, 'x')},
                                             {kLongMemberName, "{}\n"},
                                             {"agents/main/sessions/empty.json", ""}});
    const std::string expected =
        "-rw-r--r-- 0/0               9 1970-01-01 00:00 workspace/MEMORY.md\n"
        "-rw-r--r-- 0/0             700 1970-01-01 00:00 workspace/memory/2024/notes.md\n"
        "-rw-r--r-- 0/0               3 1970-01-01 00:00 " + kLongMemberName + "\n"
        "-rw-r--r-- 0/0               0 1970-01-01 00:00 agents/main/sessions/empty.json\n";
    EXPECT_EQ(system_tar_listing(root, bytes), expected);

    // A minimal gzip header: deflate, no flags (so no file name), modification time 0.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));

    // The tar stream: one header block and padded data per entry (the long name adds its
    // own header and name block), then exactly two zero blocks.
    const auto tar = shell_output("gzip -dc '" + (root / "listing.tar.gz").string() + "'");
    EXPECT_EQ(tar.size(), 512u * (2 + 3 + 4 + 1) + 1024u);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8)) << "GNU magic and version";
    EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));

    // The long name comes back whole.
    fs::create_directories(root / "out");
    shell_output("tar -xzf '" + (root / "listing.tar.gz").string() + "' -C '" + (root / "out").string() + "'");
    EXPECT_EQ(slurp(root / "out" / kLongMemberName), "{}\n");
    EXPECT_EQ(slurp(root / "out/workspace/memory/2024/notes.md"), std::string(700, 'x'));
}

TEST_F(MemoryArchiveTest, EmptyArchiveIsTwoZeroBlocks) {
    const auto bytes = build_memory_archive({});
    EXPECT_EQ(system_tar_listing(root, bytes), "");
    EXPECT_EQ(shell_output("gzip -dc '" + (root / "listing.tar.gz").string() + "'"), std::string(1024, '\0'));
}

}  // namespace
}  // namespace kestrun::account
