// Names a Linux backup may hold and Windows cannot: "\" would step into a folder and ":"
// would name a file's stream, so each such entry is skipped as a name the file system
// cannot hold, never written elsewhere. (On Linux they are ordinary names:
// memory_restore_linux_test.cpp.)
#include <gtest/gtest.h>

#include "account/memory_restore.h"
#include "archive_helpers.h"
#include "memory_restore_fixture.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using testing::make_tar_gz;
using testing::RawEntry;

class MemoryRestoreOnWindowsTest : public testing::MemoryRestoreFixture {};

TEST_F(MemoryRestoreOnWindowsTest, NamesWindowsCannotHoldAreSkippedAndWrittenNowhere) {
    kestrun::testing::write_text(memory_root() / "workspace/memory/back/keep.md", "a folder a backslash would enter");
    const std::vector<RawEntry> unholdable = {
        {"workspace/memory/meeting 10:30.md", "1"},
        {"workspace/memory/back\\slash.md", "2"},
        {"workspace/memory/..\\..\\..\\escape.md", "3"},
        {"workspace/memory/note.md:stream", "4"},
        {"workspace/memory/10:30/inside.md", "5"},
        {"agents/main/sessions/10:30 run.jsonl", "6"},
        {"workspace/memory/what?.md", "7"},
    };
    std::vector<RawEntry> entries = unholdable;
    entries.push_back({"workspace/memory/v1..v2 diff.md", "ordinary here too"});

    auto restored = restore_memory_archive(make_tar_gz(entries), memory_root());
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files, std::vector<std::string>{"workspace/memory/v1..v2 diff.md"});
    ASSERT_EQ(restored->skipped.size(), unholdable.size());
    for (size_t i = 0; i < unholdable.size(); ++i) {
        EXPECT_EQ(restored->skipped[i].name, unholdable[i].name);
        EXPECT_EQ(restored->skipped[i].reason, kSkipNameNotHeld) << unholdable[i].name;
    }
    EXPECT_EQ(tree(home()), (std::vector<std::string>{".drumvale", ".drumvale/workspace", ".drumvale/workspace/memory",
                                                      ".drumvale/workspace/memory/back",
                                                      ".drumvale/workspace/memory/back/keep.md",
                                                      ".drumvale/workspace/memory/v1..v2 diff.md"}));
    EXPECT_EQ(slurp(memory_root() / "workspace/memory/v1..v2 diff.md"), "ordinary here too");
}

}  // namespace
}  // namespace kestrun::account
