// The restore beside links planted in the memory root, and names that are ordinary on
// Linux (Wine makes no links; Windows holds no ":" or "\" in a name:
// memory_restore_windows_test.cpp).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/memory_restore.h"
#include "archive_helpers.h"
#include "memory_restore_fixture.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;
using testing::make_tar_gz;
using testing::RawEntry;

class MemoryRestoreOnLinuxTest : public testing::MemoryRestoreFixture {};

TEST_F(MemoryRestoreOnLinuxTest, HostileEntriesAreRefusedAndNothingLandsOutsideTheRoot) {
    fs::create_directories(memory_root() / "workspace");
    fs::create_directories(outside());
    write_text(outside() / "secret.txt", "keep me");
    // Links planted in the root must not be followed.
    fs::create_directory_symlink(outside(), memory_root() / "agents");
    fs::create_symlink(outside() / "secret.txt", memory_root() / "workspace/USER.md");
    fs::create_directory_symlink(outside(), memory_root() / "workspace/memory");

    const std::string absolute = absolute_target();
    auto hostile = hostile_entries();
    // Through the linked folders, before the entries that are no plain file.
    hostile.insert(hostile.begin() + 9, {{"agents/main/sessions/s.json", "through a linked folder"},
                                         {"workspace/memory/note.md", "through a linked folder"}});
    std::vector<RawEntry> entries = hostile;
    entries.push_back({"workspace/USER.md", "replaces the link, not its target"});
    const auto before_outside = tree(outside());

    auto restored = restore(make_tar_gz(entries));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files, std::vector<std::string>{"workspace/USER.md"});
    // (the writer turns the data of "workspace/" into one more nameless entry)
    EXPECT_GE(restored->skipped.size(), hostile.size()) << restore_result_json(*restored)["skipped"].dump();
    EXPECT_EQ(tree(outside()), before_outside);
    EXPECT_EQ(slurp(outside() / "secret.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(memory_root() / "workspace/USER.md"));
    EXPECT_EQ(slurp(memory_root() / "workspace/USER.md"), "replaces the link, not its target");
    EXPECT_FALSE(fs::exists(home() / "x"));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_EQ(tree(memory_root() / "workspace"), (std::vector<std::string>{"USER.md", "memory"}));
    EXPECT_EQ(tree(memory_root()), (std::vector<std::string>{"agents", "workspace", "workspace/USER.md",
                                                              "workspace/memory"}));
}

// Names that are ordinary on this system come back; only what escapes the root, what a
// backup never holds and what the file system cannot hold is skipped, and each skip is
// in the answer.
TEST_F(MemoryRestoreOnLinuxTest, OrdinaryNamesComeBackAndEverySkipIsReported) {
    const std::string too_long = "workspace/memory/" + std::string(300, 'n') + ".md";
    const std::vector<RawEntry> entries = {
        {"workspace/memory/meeting 10:30.md", "1"},
        {"workspace/memory/back\\slash.md", "2"},
        {"workspace/memory/wait....md", "3"},
        {"workspace/memory/v1..v2 diff.md", "4"},
        {"agents/main/sessions/10:30 run.jsonl", "5"},
        {"drumvale.json", "{\"gateway\":{}}"},
        {"credentials/whatsapp/creds.json", "{}"},
        {"agents/main/agent/auth-profiles.json", "{}"},
        {"workspace/other.md", "not a description file"},
        {"workspace/memory/../../drumvale.json", "{}"},
        {"workspace/memory/x\\..\\..\\y.md", "a \"..\" between backslashes, as a Windows reader takes it"},
        {too_long, "the file system's name limit"},
    };
    auto restored = restore(make_tar_gz(entries));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files,
              (std::vector<std::string>{"workspace/memory/meeting 10:30.md", "workspace/memory/back\\slash.md",
                                        "workspace/memory/wait....md", "workspace/memory/v1..v2 diff.md",
                                        "agents/main/sessions/10:30 run.jsonl"}));
    for (size_t i = 0; i < restored->files.size(); ++i) {
        EXPECT_EQ(slurp(memory_root() / restored->files[i]), entries[i].data) << restored->files[i];
    }
    const auto answer = restore_result_json(*restored);
    EXPECT_EQ(answer["file_count"], 5);
    EXPECT_EQ(answer["skipped"], ordered_json::parse(fmt::format(R"([
        {{"name": "drumvale.json", "reason": "{0}"}},
        {{"name": "credentials/whatsapp/creds.json", "reason": "{0}"}},
        {{"name": "agents/main/agent/auth-profiles.json", "reason": "{0}"}},
        {{"name": "workspace/other.md", "reason": "{0}"}},
        {{"name": "workspace/memory/../../drumvale.json", "reason": "{1}"}},
        {{"name": "workspace/memory/x\\..\\..\\y.md", "reason": "{1}"}},
        {{"name": "{2}", "reason": "{3}"}}])",
                                                                 kSkipNotInBackupSet, kSkipOutsideRoot, too_long,
                                                                 kSkipNameNotHeld)));
    EXPECT_FALSE(fs::exists(memory_root() / "drumvale.json"));
    EXPECT_FALSE(fs::exists(memory_root() / "credentials"));
    EXPECT_FALSE(fs::exists(memory_root() / "agents/main/agent"));
}

// A workspace the user keeps elsewhere and links in is restored through that one link.
TEST_F(MemoryRestoreOnLinuxTest, ALinkedWorkspaceIsRestoredThroughItsLink) {
    fs::create_directories(home() / "elsewhere");
    fs::create_directories(memory_root());
    fs::create_directory_symlink(home() / "elsewhere", memory_root() / "workspace");
    auto restored = restore(make_tar_gz({{"workspace/MEMORY.md", "m"}, {"workspace/memory/n.md", "n"}}));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files.size(), 2u);
    EXPECT_EQ(slurp(home() / "elsewhere/MEMORY.md"), "m");
    EXPECT_EQ(slurp(home() / "elsewhere/memory/n.md"), "n");
    EXPECT_TRUE(fs::is_symlink(memory_root() / "workspace"));
}

}  // namespace
}  // namespace kestrun::account
