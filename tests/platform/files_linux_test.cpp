// The file facility on Linux beside files_test.cpp: POSIX modes, nanosecond times, names
// at NAME_MAX, and links where Linux alone can plant them (a folder link under a walk).
#include <gtest/gtest.h>

#include <algorithm>

#include "files_test_fixture.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

// POSIX modes: a new file gets the private mode, an open file takes another.
TEST_F(FilesTest, FilesAndFoldersGetTheModesTheyAreGiven) {
    auto fresh = File::create(dir() / "fresh", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(dir() / "fresh"), kPrivateFile);
    ASSERT_TRUE(fresh->set_permissions(kReadableFile));
    ASSERT_TRUE(fresh->close());
    EXPECT_EQ(mode_of(dir() / "fresh"), kReadableFile);
}

// Linux keeps modification times to the nanosecond; MinGW's last_write_time sets whole seconds.
TEST_F(FilesTest, ModificationTimesKeepTheirFractions) {
    write_text(dir() / "file", "12345");
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(3);
    fs::last_write_time(dir() / "file", fs::file_time_type::clock::from_sys(when));
    EXPECT_LT(std::chrono::abs(file_info(dir() / "file")->modified - when), std::chrono::milliseconds(1));
}

// POSIX modes: a replacement takes the mode it is given, whatever the old file's was.
TEST_F(FilesTest, AtomicReplacementSetsTheModeAndLeavesNoTemporary) {
    for (const auto perms : {kPrivateFile, kReadableFile, kExecutableFile}) {
        const auto path = dir() / "target";
        write_text(path, "old");
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        ASSERT_TRUE(write_file_atomically(path, "new", perms));
        EXPECT_EQ(slurp(path), "new");
        EXPECT_EQ(mode_of(path), perms);
        EXPECT_EQ(names_in(dir()), std::vector<std::string>{"target"});
    }
}

// A name near Linux's NAME_MAX (255) leaves no room for the temporary's suffix; Windows
// paths meet MAX_PATH first.
TEST_F(FilesTest, NamesNearTheLongestStillFitATemporaryBesideThem) {
    const std::string long_name(240, 'l');
    ASSERT_TRUE(write_file_atomically(dir() / long_name, "long"));
    EXPECT_EQ(slurp(dir() / long_name), "long");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{long_name});
}

// POSIX modes, and a folder link (which Wine cannot make) under a walk.
TEST_F(FilesTest, DirectoryWalkRefusesLinksAndStaysWithTheFolderItOpened) {
    fs::create_directories(root / "outside");
    auto top = Directory::open(dir());
    ASSERT_TRUE(top) << top.error().message();

    ASSERT_TRUE(top->make_folder("sub", kPrivateFolder));
    EXPECT_EQ(mode_of(dir() / "sub"), kPrivateFolder);

    fs::create_directory_symlink(root / "outside", dir() / "link");
    EXPECT_FALSE(top->open_folder("link"));
    EXPECT_EQ(top->kind_of("link"), FileKind::Link);

    // The walk holds the folder itself: swapping its path for a link changes nothing.
    auto sub = top->open_folder("sub");
    ASSERT_TRUE(sub);
    fs::rename(dir() / "sub", dir() / "sub-moved");
    fs::create_directory_symlink(root / "outside", dir() / "sub");
    auto written = FileReplacement::begin(*sub, "note.md");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write("kept inside"));
    ASSERT_TRUE(written->commit());
    EXPECT_EQ(slurp(dir() / "sub-moved/note.md"), "kept inside");
    EXPECT_TRUE(fs::is_empty(root / "outside"));
}

// POSIX modes and execute bits; removing a link, which Wine cannot make.
TEST_F(FilesTest, SmallFileQueries) {
    auto a = make_unique_folder(dir(), "download-");
    ASSERT_TRUE(a);
    EXPECT_EQ(mode_of(*a), kPrivateFolder);

    // Removing a link removes the link only.
    const auto victim = plant_link(dir() / "link");
    ASSERT_TRUE(remove_file(dir() / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "link")));
    EXPECT_EQ(slurp(victim), "victim");

    write_text(dir() / "tool", "#!/bin/sh\n");
    EXPECT_FALSE(is_executable(dir() / "tool"));
    fs::permissions(dir() / "tool", kExecutableFile);
    EXPECT_TRUE(is_executable(dir() / "tool"));
}

// POSIX modes: the log a panel appends to is the owner's alone.
TEST_F(FilesTest, AppendingMakesAPrivateFile) {
    const auto log = dir() / "panel.log";
    ASSERT_TRUE(append_to_file(log, "one\n"));
    EXPECT_EQ(mode_of(log), kPrivateFile);
}

}  // namespace
}  // namespace kestrun::platform
