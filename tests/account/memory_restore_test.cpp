/*
 * Restores small archives into a scratch root and checks the answer, the error text and the tree
 * left on disk. The tests pack entries with make_tar_gz and hand them to the fixture's restore(),
 * which seals them and reads them back. An entry refused for its name or kind is skipped and
 * reported while the rest come back; a limit, a broken stream or an invalid name refuses the
 * archive before a file is written; a blocked folder fails midway and keeps the earlier files. The
 * table loops clear the root or set the override anew for each case.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/memory_restore.h"
#include "archive_helpers.h"
#include "memory_restore_fixture.h"
#include "platform/paths.h"

namespace kestrun::account {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;
using testing::make_tar_gz;
using testing::RawEntry;

class MemoryRestoreTest : public testing::MemoryRestoreFixture {};

TEST_F(MemoryRestoreTest, WritesPlainEntriesAndReplacesExistingFiles) {
    write_text(memory_root() / "workspace/MEMORY.md", "old");
    // The name is 147 characters long and its last part alone is 126. That is more than the
    // 100-byte name field of a tar header, so the entry depends on the format's long-name
    // extension being written and read.
    const std::string long_name = "agents/main/sessions/" + std::string(120, 'q') + ".jsonl";
    // The "./" in the third name is dropped on disk but kept in the answer: the file lands at
    // workspace/memory/a.md, while the list of files repeats the name as the archive gives it.
    auto restored =
        restore(make_tar_gz({{"workspace/MEMORY.md", "new"}, {long_name, "{}"}, {"workspace/memory/./a.md", "a"}}));
    ASSERT_TRUE(restored) << restored.error();
    // Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(restore_result_json(*restored).dump(),
              ordered_json({{"files", {"workspace/MEMORY.md", long_name, "workspace/memory/./a.md"}},
                            {"file_count", 3},
                            {"skipped", ordered_json::array()}})
                  .dump());
    EXPECT_EQ(slurp(memory_root() / "workspace/MEMORY.md"), "new");
    EXPECT_EQ(slurp(memory_root() / long_name), "{}");
    EXPECT_EQ(slurp(memory_root() / "workspace/memory/a.md"), "a");
    // Only the restored files: no temporary file is left beside them.
    EXPECT_EQ(tree(memory_root()),
              (std::vector<std::string>{"agents", "agents/main", "agents/main/sessions", long_name, "workspace",
                                        "workspace/MEMORY.md", "workspace/memory", "workspace/memory/a.md"}));
}

TEST_F(MemoryRestoreTest, EmptyArchiveOnAMachineWithoutTheRoot) {
    auto restored = restore(make_tar_gz({}));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restore_result_json(*restored).dump(), R"({"files":[],"file_count":0,"skipped":[]})");

    // The root may still be missing here, so the restore has to make it together with the folders
    // agents/main/sessions.
    restored = restore(make_tar_gz({{"agents/main/sessions/s.json", "s"}}));
    ASSERT_TRUE(restored);
    EXPECT_EQ(slurp(memory_root() / "agents/main/sessions/s.json"), "s");
}

// Names that leave the root, and entries that are no plain file, are refused; nothing
// lands outside the root.
TEST_F(MemoryRestoreTest, HostileNamesAreRefusedAndNothingLandsOutsideTheRoot) {
    const std::string absolute = absolute_target();
    auto hostile = hostile_entries();
    // From .drumvale/workspace/memory three steps up lead to the home folder, so this entry would
    // land beside the root as x.md if its ".." parts were followed.
    hostile.insert(hostile.begin() + 2, {"workspace/memory/../../../x.md", "x"});
    // A copy, so that hostile.size() stays the number of entries that must be refused (15 here)
    // after the good one is added.
    std::vector<RawEntry> entries = hostile;
    // Placed last, so it comes back only if the refusals before it do not end the restore.
    entries.push_back({"workspace/USER.md", "the one plain file"});

    auto restored = restore(make_tar_gz(entries));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files, std::vector<std::string>{"workspace/USER.md"});
    // (the writer turns the data of "workspace/" into one more nameless entry)
    EXPECT_GE(restored->skipped.size(), hostile.size()) << restore_result_json(*restored)["skipped"].dump();
    EXPECT_EQ(slurp(memory_root() / "workspace/USER.md"), "the one plain file");
    // The tree is taken from the home folder, not the root, so a file that landed beside the root
    // would show. It also shows that the refused entries left no empty folders behind.
    EXPECT_EQ(tree(home()), (std::vector<std::string>{".drumvale", ".drumvale/workspace", ".drumvale/workspace/USER.md"}));
    EXPECT_FALSE(fs::exists(absolute));
}

// A regular file in a folder's place ends the restore with an error, because the entry cannot be
// written without removing the user's file. A link there is passed over as a skipped entry, and
// the folder it points to stays empty.
TEST_F(MemoryRestoreTest, AFileWhereAFolderIsNeededFailsButALinkThereIsSkipped) {
    fs::create_directories(outside());
    struct Case {
        std::string blocker;  // relative to the root: a regular file there, or a link when `link` is set
        bool link;
        std::string entry;
        std::string error;  // empty: the entry is skipped and the restore succeeds
    } cases[] = {
        {"workspace/memory", false, "workspace/memory/note.md", "workspace/memory"},
        {"agents", false, "agents/main/sessions/s.json", "agents/main/sessions"},
        {"workspace/memory", true, "workspace/memory/note.md", ""},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty root. Removing a link takes away the link itself and
        // leaves the folder outside in place.
        fs::remove_all(memory_root());
        fs::create_directories((memory_root() / c.blocker).parent_path());
        if (c.link) {
            std::error_code made;
            fs::create_directory_symlink(outside(), memory_root() / c.blocker, made);
            if (made) continue;  // a system that makes no links here (Wine)
        } else {
            write_text(memory_root() / c.blocker, "in the way");
        }
        // The plain entry goes first, so the checks below can tell that a failure at the second
        // entry does not undo the first.
        auto restored =
            restore(make_tar_gz({{"workspace/MEMORY.md", "m"}, {c.entry, "x"}}));
        if (c.error.empty()) {
            ASSERT_TRUE(restored) << restored.error();
            EXPECT_EQ(restored->files, std::vector<std::string>{"workspace/MEMORY.md"});
            EXPECT_TRUE(tree(outside()).empty());
        } else {
            ASSERT_FALSE(restored) << c.entry;
            // The message names the folder the entry needs, which can lie deeper than the blocker:
            // with a file at agents, the folder that cannot be made is agents/main/sessions.
            // make_preferred gives the path the separators of the system the test runs on.
            EXPECT_EQ(restored.error(),
                      fmt::format("Failed to create dir {}: File exists",
                                  (memory_root() / fs::path(c.error).make_preferred()).string()));
            EXPECT_EQ(slurp(memory_root() / c.blocker), "in the way");
        }
        EXPECT_EQ(slurp(memory_root() / "workspace/MEMORY.md"), "m") << "earlier entries stay written";
    }
}

// Whatever refuses the archive as a whole does so before the first file is written.
TEST_F(MemoryRestoreTest, ARefusingRestoreWritesNothing) {
    // This entry leads the archives in the table and is valid by itself, so a restore that wrote
    // while it was still checking would leave it on disk. Its 22 bytes also count towards the size
    // limit: 22 + 30 = 52 is over 40 though neither file is, and the third case shows that the
    // data of a skipped entry counts too.
    const RawEntry good = {"workspace/MEMORY.md", "would be written first"};
    struct Case {
        std::string bytes;
        RestoreLimits limits;
        std::string error_prefix;
    } cases[] = {
        {make_tar_gz({good, {"workspace/memory/b.md", "2"}, {"workspace/memory/c.md", "3"}}), {0, 2},
         "Backup has more than 2 entries"},
        {make_tar_gz({good, {"workspace/memory/b.md", std::string(30, 'b')}}), {40, 0},
         "Backup exceeds the unpacked size limit of 40 bytes"},
        {make_tar_gz({good, {"../skipped.md", std::string(30, 's')}}), {40, 0},
         "Backup exceeds the unpacked size limit of 40 bytes"},
        {"not a gzip stream at all", {}, "Failed to read entry: "},
        {make_tar_gz({good, {"workspace/memory/bad\xff name.md", "x"}}), {},
         "Invalid path: workspace/memory/bad\xef\xbf\xbd name.md"},
    };
    // A stream cut short after its first entry.
    auto whole = make_tar_gz({good, {"workspace/memory/big.md", std::string(100000, 'r')}});
    // Replaces the bytes of the fourth case, which keeps its limits and its expected error, so the
    // index has to follow if a case is added above it. The cut takes the end of the gzip stream;
    // the archive must be longer than 200 bytes, or the unsigned subtraction would wrap and
    // nothing would be cut.
    cases[3].bytes = whole.substr(0, whole.size() - 200);
    for (const auto& c : cases) {
        fs::remove_all(memory_root());
        auto restored = restore(c.bytes, c.limits);
        ASSERT_FALSE(restored) << c.error_prefix;
        // Only the start is compared, because the words after "Failed to read entry: " depend on
        // where the reading stopped.
        EXPECT_TRUE(restored.error().starts_with(c.error_prefix)) << restored.error();
        // The root was removed just before, so even an empty folder made by the refused restore
        // would show here.
        EXPECT_FALSE(fs::exists(memory_root())) << c.error_prefix;
    }
}

// Without a limit of the caller's, the entry cap is the setting's; an override of 0 or
// one that is not a whole number means the compiled default, never a cap of nothing.
TEST_F(MemoryRestoreTest, EntryCapComesFromItsSettingAndABrokenOverrideMeansTheDefault) {
    // Three entries tell the caps apart: a cap of 2 refuses them, a cap of 3 just lets them
    // through, and so does the default. "2 " and "+2" would be refused as well if they were read
    // as 2, so their success shows that the whole text must be digits.
    const auto three =
        make_tar_gz({{"workspace/memory/a.md", "1"}, {"workspace/memory/b.md", "2"}, {"workspace/memory/c.md", "3"}});
    struct Case {
        const char* value;
        bool restored;
    } cases[] = {{"2", false}, {"3", true}, {"0", true}, {"", true}, {"2 ", true}, {"+2", true}, {"two", true}};
    for (const auto& c : cases) {
        platform::set_env("KESTRUN_MEMORY_RESTORE_MAX_ENTRIES", c.value);
        auto restored = restore(three);
        // A check that does not leave the test, so the remaining cases run and the setting is
        // cleared at the end.
        EXPECT_EQ(restored.has_value(), c.restored) << '"' << c.value << '"';
        if (!c.restored && !restored) {
            EXPECT_EQ(restored.error(), "Backup has more than 2 entries");
        }
    }
    // The environment belongs to the whole process and would reach later tests; an empty value
    // means the default, as the case "" shows.
    platform::set_env("KESTRUN_MEMORY_RESTORE_MAX_ENTRIES", "");
}

}  // namespace
}  // namespace kestrun::account
