// The file facility on Linux beside files_test.cpp: POSIX modes, nanosecond times, names
// at NAME_MAX, links where Linux alone can plant them (a folder link under a walk), and
// fifos and sockets, which only Linux makes in a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "files_test_fixture.h"
#include "support/waits.h"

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

// Opening never waits on what it finds: a fifo (whose open or read would wait for a
// writer), a socket or a device is refused at once by every way of opening an existing
// file, and nothing is emptied or written.
TEST_F(FilesTest, FifosSocketsAndDevicesAreRefusedWithoutWaiting) {
    using namespace std::chrono_literals;
    const auto fifo = dir() / "fifo";
    ASSERT_TRUE(testing::make_fifo(fifo));
    ASSERT_TRUE(testing::make_socket_file(dir() / "socket"));
    auto message = [](const auto& result) { return result ? std::string("opened") : result.error().message(); };
    auto folder_of = [](const fs::path& p) { return Directory::open(p.parent_path()).value(); };
    auto name_of = [](const fs::path& p) { return p.filename().string(); };
    using Way = std::function<std::string(const fs::path&)>;
    const std::pair<const char*, Way> ways[] = {
        {"open_for_reading", [&](const fs::path& p) { return message(File::open_for_reading(p, Links::Refuse)); }},
        {"open_for_reading, links followed",
         [&](const fs::path& p) { return message(File::open_for_reading(p, Links::Follow)); }},
        {"read_regular_file", [&](const fs::path& p) { return message(read_regular_file(p)); }},
        {"read_file", [&](const fs::path& p) { return read_file(p) ? "opened" : read_file(p).error(); }},
        {"Truncate", [&](const fs::path& p) { return message(File::create(p, Creation::Truncate, kPrivateFile)); }},
        {"Append", [&](const fs::path& p) { return message(File::create(p, Creation::Append, kPrivateFile)); }},
        {"KeepContents",
         [&](const fs::path& p) { return message(File::create(p, Creation::KeepContents, kPrivateFile)); }},
        {"InPlace", [&](const fs::path& p) { return message(File::create(p, Creation::InPlace, kPrivateFile)); }},
        {"open_file", [&](const fs::path& p) { return message(folder_of(p).open_file(name_of(p))); }},
        {"create_file",
         [&](const fs::path& p) {
             return message(folder_of(p).create_file(name_of(p), Creation::Truncate, kPrivateFile));
         }},
        {"rewrite_file",
         [&](const fs::path& p) { return message(folder_of(p).rewrite_file(name_of(p), kPrivateFile)); }},
    };
    for (const fs::path& path : {fifo, dir() / "socket", fs::path("/dev/null")}) {
        for (const auto& [name, way] : ways) {
            auto answer = testing::answer_within(10s, [&] { return way(path); }, [&] { testing::release_fifo(fifo); });
            ASSERT_TRUE(answer) << name << " waited on " << path;
            EXPECT_EQ(*answer, "not a regular file") << name << " on " << path;
        }
    }
    EXPECT_EQ(link_info(fifo)->kind, FileKind::Other) << "left as it was";
}

}  // namespace
}  // namespace kestrun::platform
