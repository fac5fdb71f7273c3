// The file facility on Linux: private modes, no following of planted links, walks that
// refuse links, replacement of a link, stale replacements.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "files_test_fixture.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

TEST_F(FilesTest, FilesAndFoldersGetTheModesTheyAreGiven) {
    // A new file gets the private mode.
    auto fresh = File::create(dir() / "fresh", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(dir() / "fresh"), kPrivateFile);
    // An open file takes another.
    ASSERT_TRUE(fresh->set_permissions(kReadableFile));
    ASSERT_TRUE(fresh->close());
    EXPECT_EQ(mode_of(dir() / "fresh"), kReadableFile);
}

TEST_F(FilesTest, EveryCreationRefusesALinkInTheFilesPlace) {
    for (auto how : {Creation::Exclusive, Creation::Truncate, Creation::Append, Creation::KeepContents}) {
        const auto path = dir() / "planted";
        const auto victim = plant_link(path);
        auto file = File::create(path, how, kPrivateFile);
        ASSERT_FALSE(file) << static_cast<int>(how);
        EXPECT_EQ(slurp(victim), "victim");
        EXPECT_TRUE(fs::is_symlink(path));
        fs::remove(path);
    }

    // Reading refuses a link only when asked to.
    const auto path = dir() / "read-link";
    plant_link(path);
    EXPECT_FALSE(File::open_for_reading(path, Links::Refuse));
    auto followed = File::open_for_reading(path, Links::Follow);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->read_to_end().value(), "victim");
    EXPECT_FALSE(read_regular_file(path));
}

TEST_F(FilesTest, InfoKindsAndErrors) {
    write_text(dir() / "file", "12345");
    fs::create_directory(dir() / "folder");
    fs::create_symlink(dir() / "file", dir() / "link");
    struct Case {
        const char* name;
        std::optional<FileKind> followed;  // nothing: an error
        std::optional<FileKind> itself;
    };
    const Case cases[] = {
        {"file", FileKind::Regular, FileKind::Regular},
        {"folder", FileKind::Directory, FileKind::Directory},
        {"link", FileKind::Regular, FileKind::Link},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir() / c.name;
        auto followed = file_info(path);
        auto itself = link_info(path);
        ASSERT_EQ(followed.has_value(), c.followed.has_value()) << c.name;
        ASSERT_EQ(itself.has_value(), c.itself.has_value()) << c.name;
        if (!c.followed) {
            EXPECT_EQ(followed.error(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(followed.error().message(), "No such file or directory");
            continue;
        }
        EXPECT_EQ(followed->kind, *c.followed) << c.name;
        EXPECT_EQ(itself->kind, *c.itself) << c.name;
    }
    EXPECT_EQ(file_info(dir() / "link")->size, 5u);

    const auto when = std::chrono::system_clock::now() - std::chrono::hours(3);
    fs::last_write_time(dir() / "file", fs::file_time_type::clock::from_sys(when));
    const auto modified = file_info(dir() / "file")->modified;
    EXPECT_LT(std::chrono::abs(modified - when), std::chrono::milliseconds(1));
}

TEST_F(FilesTest, AtomicReplacementSetsTheModeAndLeavesNoTemporary) {
    struct Case {
        fs::perms perms;
    };
    for (const auto& c : {Case{kPrivateFile}, Case{kReadableFile}, Case{kExecutableFile}}) {
        const auto path = dir() / "target";
        write_text(path, "old");
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        ASSERT_TRUE(write_file_atomically(path, "new", c.perms));
        EXPECT_EQ(slurp(path), "new");
        EXPECT_EQ(mode_of(path), c.perms);
        EXPECT_EQ(names_in(dir()), std::vector<std::string>{"target"});
    }

    // A link in the file's place is replaced, its target left alone.
    const auto linked = dir() / "linked";
    const auto victim = plant_link(linked);
    ASSERT_TRUE(write_file_atomically(linked, "mine"));
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(slurp(linked), "mine");
    EXPECT_EQ(slurp(victim), "victim");

    // A folder that does not exist: the system's error, nothing created.
    auto missing = write_file_atomically(dir() / "no-such-folder/file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, ReadersSeeTheOldContentOrTheNewNeverAPart) {
    const auto path = dir() / "config.json";
    const std::string old_text(100000, 'o');
    const std::string new_text(150000, 'n');
    write_text(path, old_text);
    auto reader = File::open_for_reading(path, Links::Follow);
    ASSERT_TRUE(reader);

    auto replacement = FileReplacement::begin(path);
    ASSERT_TRUE(replacement);
    for (size_t at = 0; at < new_text.size(); at += 50000) {
        ASSERT_TRUE(replacement->write(std::string_view(new_text).substr(at, 50000)));
        EXPECT_EQ(slurp(path), old_text);  // unchanged until the commit
    }
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(reader->read_to_end().value(), old_text);  // an open reader keeps the old file whole
    EXPECT_EQ(slurp(path), new_text);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"config.json"});

    // A replacement given up before its commit leaves the old file and no temporary.
    {
        auto abandoned = FileReplacement::begin(path);
        ASSERT_TRUE(abandoned);
        ASSERT_TRUE(abandoned->write("half"));
        EXPECT_EQ(names_in(dir()).size(), 2u);
    }
    EXPECT_EQ(slurp(path), new_text);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"config.json"});

    // Long names still fit a temporary name beside them.
    const std::string long_name(240, 'l');
    ASSERT_TRUE(write_file_atomically(dir() / long_name, "long"));
    EXPECT_EQ(slurp(dir() / long_name), "long");
}

TEST_F(FilesTest, DirectoryWalkRefusesLinksAndStaysWithTheFolderItOpened) {
    fs::create_directories(root / "outside");
    auto top = Directory::open(dir());
    ASSERT_TRUE(top) << top.error().message();

    ASSERT_TRUE(top->make_folder("sub", kPrivateFolder));
    EXPECT_EQ(mode_of(dir() / "sub"), kPrivateFolder);
    EXPECT_EQ(top->make_folder("sub", kPrivateFolder).error(), std::errc::file_exists);

    fs::create_directory_symlink(root / "outside", dir() / "link");
    write_text(dir() / "file", "x");
    EXPECT_FALSE(top->open_folder("link"));
    EXPECT_FALSE(top->open_folder("file"));
    EXPECT_FALSE(top->open_folder("missing"));
    EXPECT_EQ(top->kind_of("link"), FileKind::Link);
    EXPECT_EQ(top->kind_of("file"), FileKind::Regular);
    EXPECT_EQ(top->kind_of("sub"), FileKind::Directory);
    EXPECT_EQ(top->kind_of("missing"), std::nullopt);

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
    EXPECT_EQ(names_in(dir() / "sub-moved"), std::vector<std::string>{"note.md"});
}

TEST_F(FilesTest, SmallFileQueries) {
    // A fresh private folder each time, named with the prefix.
    auto a = make_unique_folder(dir(), "download-");
    auto b = make_unique_folder(dir(), "download-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->filename().string().starts_with("download-"));
    EXPECT_EQ(mode_of(*a), kPrivateFolder);
    EXPECT_EQ(make_unique_folder(dir() / "missing", "x").error(), std::errc::no_such_file_or_directory);

    // Removing a link removes the link only; folders are not removed.
    const auto victim = plant_link(dir() / "link");
    ASSERT_TRUE(remove_file(dir() / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "link")));
    EXPECT_EQ(slurp(victim), "victim");
    EXPECT_FALSE(remove_file(*a));
    EXPECT_TRUE(fs::is_directory(*a));

    write_text(dir() / "tool", "#!/bin/sh\n");
    EXPECT_FALSE(is_executable(dir() / "tool"));
    fs::permissions(dir() / "tool", kExecutableFile);
    EXPECT_TRUE(is_executable(dir() / "tool"));
    EXPECT_FALSE(is_executable(dir() / "missing"));
}

TEST_F(FilesTest, AppendingAddsRecordsToAPrivateFileAndRefusesALink) {
    const auto log = dir() / "panel.log";
    ASSERT_TRUE(append_to_file(log, "one\n"));
    ASSERT_TRUE(append_to_file(log, "two\n"));
    EXPECT_EQ(slurp(log), "one\ntwo\n");
    EXPECT_EQ(mode_of(log), kPrivateFile);

    const auto victim = plant_link(dir() / "linked.log");
    auto refused = append_to_file(dir() / "linked.log", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, AppendFailure::Open);
    EXPECT_EQ(refused.error().text, "Too many levels of symbolic links");
    EXPECT_EQ(slurp(victim), "victim");
}

}  // namespace
}  // namespace kestrun::platform
