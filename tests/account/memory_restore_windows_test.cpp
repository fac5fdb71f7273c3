// Names a Linux backup may hold and Windows cannot: ":" would name a file's stream, so
// such an entry is skipped as a name the file system cannot hold, never written elsewhere.
// A "\" comes back from libarchive here as "/", so it names a folder, walked like any
// other (and "..\" leaves the root). (On Linux both are ordinary name characters:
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

TEST_F(MemoryRestoreOnWindowsTest, NamesWindowsCannotHoldAreSkippedAndABackslashIsAFolder) {
    kestrun::testing::write_text(memory_root() / "workspace/memory/back/keep.md", "a folder a backslash would enter");
    const std::vector<RawEntry> unholdable = {
        {"workspace/memory/meeting 10:30.md", "1"},
        {"workspace/memory/notes.md:hidden.md", "2"},
        {"workspace/memory/10:30/inside.md", "3"},
        {"agents/main/sessions/10:30 run.jsonl", "4"},
        {"workspace/memory/what?.md", "5"},
    };
    std::vector<RawEntry> entries = unholdable;
    entries.push_back({"workspace/memory/v1..v2 diff.md", "ordinary here too"});
    entries.push_back({"workspace/memory/back\\slash.md", "into the folder"});
    entries.push_back({"workspace/memory/..\\..\\..\\escape.md", "leaves the root"});

    auto restored = restore(make_tar_gz(entries));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files,
              (std::vector<std::string>{"workspace/memory/v1..v2 diff.md", "workspace/memory/back/slash.md"}));
    ASSERT_EQ(restored->skipped.size(), unholdable.size() + 1);
    for (size_t i = 0; i < unholdable.size(); ++i) {
        EXPECT_EQ(restored->skipped[i].name, unholdable[i].name);
        EXPECT_EQ(restored->skipped[i].reason, kSkipNameNotHeld) << unholdable[i].name;
    }
    EXPECT_EQ(restored->skipped.back().name, "workspace/memory/../../../escape.md");
    EXPECT_EQ(restored->skipped.back().reason, kSkipOutsideRoot);
    // (a skipped entry leaves the folders made before its name was refused)
    EXPECT_EQ(tree(home()), (std::vector<std::string>{".drumvale", ".drumvale/agents", ".drumvale/agents/main",
                                                      ".drumvale/agents/main/sessions", ".drumvale/workspace",
                                                      ".drumvale/workspace/memory",
                                                      ".drumvale/workspace/memory/back",
                                                      ".drumvale/workspace/memory/back/keep.md",
                                                      ".drumvale/workspace/memory/back/slash.md",
                                                      ".drumvale/workspace/memory/v1..v2 diff.md"}));
    EXPECT_EQ(slurp(memory_root() / "workspace/memory/v1..v2 diff.md"), "ordinary here too");
    EXPECT_EQ(slurp(memory_root() / "workspace/memory/back/slash.md"), "into the folder");
}

}  // namespace
}  // namespace kestrun::account
