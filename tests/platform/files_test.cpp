// What any implementation of the file facility must do: private modes, no following of
// planted links, replacement in one step, walks that refuse links, file identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/files.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

class FilesTest : public kestrun::testing::ScratchEnv {
protected:
    fs::path dir() const { return root / "files"; }

    void SetUp() override {
        ScratchEnv::SetUp();
        fs::create_directories(dir());
    }

    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    static fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

    // A link at `path` to a file outside that must never be written through.
    fs::path plant_link(const fs::path& path) {
        const auto victim = root / "victim.txt";
        write_text(victim, "victim");
        fs::create_symlink(victim, path);
        return victim;
    }
};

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

TEST_F(FilesTest, CreationWaysTreatAnExistingFileAsTheySay) {
    struct Case {
        Creation how;
        const char* written;
        const char* expected;  // nullptr: the creation fails
    };
    const Case cases[] = {
        {Creation::Exclusive, "new", nullptr},
        {Creation::Truncate, "new", "new"},
        {Creation::Append, "+new", "old+new"},
        {Creation::KeepContents, "NE", "NEd"},
    };
    for (const auto& c : cases) {
        const auto path = dir() / "existing";
        write_text(path, "old");
        auto file = File::create(path, c.how, kPrivateFile);
        if (c.expected == nullptr) {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), std::errc::file_exists);
            EXPECT_EQ(slurp(path), "old");
            continue;
        }
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(file->write_all(c.written));
        ASSERT_TRUE(file->close());
        EXPECT_EQ(slurp(path), c.expected) << static_cast<int>(c.how);
    }

    // A new file gets the private mode.
    auto fresh = File::create(dir() / "fresh", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(dir() / "fresh"), kPrivateFile);
}

TEST_F(FilesTest, OpenFilesReadAtOffsetsSeekTruncateAndCopy) {
    const auto path = dir() / "data";
    write_text(path, "0123456789");
    auto file = File::open_for_reading(path, Links::Refuse);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read_at(3, 4), "3456");
    EXPECT_EQ(file->read_at(8, 100), "89");  // short at the end
    EXPECT_EQ(file->read_at(20, 4), "");
    ASSERT_TRUE(file->seek(6));
    EXPECT_EQ(file->read_to_end().value(), "6789");
    EXPECT_EQ(file->info()->size, 10u);

    ASSERT_TRUE(file->seek(2));
    auto copy = File::create(dir() / "copy", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(file->copy_to(*copy));
    EXPECT_EQ(slurp(dir() / "copy"), "23456789");

    ASSERT_TRUE(copy->truncate());
    ASSERT_TRUE(copy->write_all("again"));
    ASSERT_TRUE(copy->set_permissions(kReadableFile));
    ASSERT_TRUE(copy->sync());
    ASSERT_TRUE(copy->close());
    EXPECT_EQ(slurp(dir() / "copy"), "again");
    EXPECT_EQ(mode_of(dir() / "copy"), kReadableFile);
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

TEST_F(FilesTest, ReadingARegularFileOnly) {
    write_text(dir() / "file", "content");
    auto content = read_regular_file(dir() / "file");
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content->data, "content");
    EXPECT_EQ(content->identity, link_info(dir() / "file")->identity);

    fs::create_directory(dir() / "folder");
    auto folder = read_regular_file(dir() / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), FileErrc::NotRegularFile);
    EXPECT_EQ(folder.error().message(), "not a regular file");

    EXPECT_EQ(read_regular_file(dir() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, IdentityFollowsTheFileNotItsName) {
    const auto path = dir() / "sealed";
    write_text(path, "one");
    const auto first = link_info(path)->identity;
    EXPECT_EQ(link_info(path)->identity, first);

    fs::rename(path, dir() / "moved");
    EXPECT_EQ(link_info(dir() / "moved")->identity, first);

    ASSERT_TRUE(write_file_atomically(dir() / "moved", "two"));
    EXPECT_NE(link_info(dir() / "moved")->identity, first);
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

TEST_F(FilesTest, ConcurrentReplacementsEachLandWhole) {
    const auto path = dir() / "shared";
    std::vector<std::thread> writers;
    for (char c : std::string("abcdefgh")) {
        writers.emplace_back([&, c] {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomically(path, std::string(4096, c)));
        });
    }
    for (auto& w : writers) w.join();
    const auto text = slurp(path);
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(std::ranges::count(text, text.front()), 4096);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"shared"});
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
