// The file facility on Windows beside files_test.cpp: replacement against readers and
// writers in other processes, folder walks that stay with the folder they opened, the
// read-only attribute as the mode, reparse points refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <span>
#include <thread>

#include "helper_process.h"
#include "files_test_fixture.h"
#include "platform/process_id.h"
#include "platform/windows/system.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::HelperProcess;
using kestrun::testing::slurp;
using kestrun::testing::write_text;

class FilesWindowsTest : public FilesTest {
protected:
    static bool read_only(const fs::path& path) {
        return (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
    }
};

TEST_F(FilesWindowsTest, TheModeIsTheReadOnlyAttribute) {
    const auto path = dir() / "mode";
    auto file = File::create(path, Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(file);
    EXPECT_FALSE(read_only(path));
    EXPECT_EQ(file->info()->permissions & fs::perms::owner_write, fs::perms::owner_write);
    ASSERT_TRUE(file->set_permissions(fs::perms::owner_read));
    EXPECT_TRUE(read_only(path));
    EXPECT_EQ(file_info(path)->permissions & fs::perms::owner_write, fs::perms::none);
    ASSERT_TRUE(file->close());

    // A read-only file is still replaced and removed as a file of our folder.
    ASSERT_TRUE(write_file_atomically(path, "new", kReadableFile));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_FALSE(read_only(path));
    ASSERT_TRUE(write_file_atomically(path, "locked", fs::perms::owner_read));
    EXPECT_TRUE(read_only(path));
    ASSERT_TRUE(remove_file(path));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesWindowsTest, InfoKindsTimesAndErrors) {
    write_text(dir() / "file", "12345");
    fs::create_directory(dir() / "folder");
    EXPECT_EQ(file_info(dir() / "file")->kind, FileKind::Regular);
    EXPECT_EQ(file_info(dir() / "file")->size, 5u);
    EXPECT_EQ(link_info(dir() / "folder")->kind, FileKind::Directory);
    auto missing = file_info(dir() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    const auto when = std::chrono::system_clock::now() - std::chrono::hours(3);
    fs::last_write_time(dir() / "file", fs::file_time_type::clock::from_sys(when));
    // The C library behind last_write_time sets whole seconds here.
    EXPECT_LE(std::chrono::abs(file_info(dir() / "file")->modified - when), std::chrono::seconds(1));

    // Creating a file where a folder is fails; reads at offsets leave the position.
    EXPECT_FALSE(File::create(dir() / "folder", Creation::Truncate, kPrivateFile));
    auto file = File::open_for_reading(dir() / "file", Links::Refuse);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read_at(1, 2), "23");
    EXPECT_EQ(file->read_to_end().value(), "12345");
}

TEST_F(FilesWindowsTest, ReadersSeeTheOldContentOrTheNewNeverAPart) {
    const auto path = dir() / "config.json";
    const std::string old_text(100000, 'o'), new_text(150000, 'n');
    write_text(path, old_text);
    auto replacement = FileReplacement::begin(path);
    ASSERT_TRUE(replacement);
    for (size_t at = 0; at < new_text.size(); at += 50000) {
        ASSERT_TRUE(replacement->write(std::string_view(new_text).substr(at, 50000)));
        EXPECT_EQ(slurp(path), old_text);
    }
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(slurp(path), new_text);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"config.json"});

    {
        auto abandoned = FileReplacement::begin(path);
        ASSERT_TRUE(abandoned);
        ASSERT_TRUE(abandoned->write("half"));
        EXPECT_EQ(names_in(dir()).size(), 2u);
    }
    EXPECT_EQ(slurp(path), new_text);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"config.json"});

    const std::string long_name(200, 'l');
    ASSERT_TRUE(write_file_atomically(dir() / long_name, "long"));
    EXPECT_EQ(slurp(dir() / long_name), "long");

    auto missing = write_file_atomically(dir() / "no-such-folder/file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesWindowsTest, AnOpenReaderKeepsTheOldFileWholeAndDoesNotStopTheReplacement) {
    if (windows::running_under_wine())
        GTEST_SKIP() << "Wine 8 has no POSIX rename semantics: a file open elsewhere cannot be renamed over";
    const auto path = dir() / "config.json";
    write_text(path, "old");
    auto reader = File::open_for_reading(path, Links::Follow);
    ASSERT_TRUE(reader);
    auto committed = write_file_atomically(path, "new");
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(reader->read_to_end().value(), "old");
    EXPECT_EQ(slurp(path), "new");
}

TEST_F(FilesWindowsTest, ConcurrentReplacementsFromThreadsAndProcessesEachLandWhole) {
    const auto path = dir() / "shared";
    std::vector<std::unique_ptr<HelperProcess>> processes;
    for (const char* c : {"p", "q", "r", "s"})
        processes.push_back(std::make_unique<HelperProcess>(std::vector<std::string>{"replace", path.string(), c, "20"}));
    std::vector<std::thread> threads;
    for (char c : std::string("abcd")) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 20; ++i) {
                auto written = write_file_atomically(path, std::string(4096, c));
                EXPECT_TRUE(written) << written.error().message();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& p : processes) {
        ASSERT_TRUE(p->started());
        EXPECT_EQ(p->wait(), 0u);
    }
    const auto text = slurp(path);
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(std::ranges::count(text, text.front()), 4096);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"shared"});
}

TEST_F(FilesWindowsTest, LeftoversOfEndedWritersAreRemovedOthersStay) {
    const auto path = dir() / "state.json";
    write_text(path, "{}");
    std::string dead;
    {
        // Once our handle of the ended helper closes, its id names no process.
        HelperProcess ended({"try-lock", (dir() / "lock").string()});
        ASSERT_TRUE(ended.started());
        ASSERT_EQ(ended.wait(), 0u);
        dead = std::to_string(ended.pid());
    }
    const auto self = std::to_string(current_process_id());
    const std::string names[] = {".state.json.tmp-" + dead + "-AbC123", ".state.json.tmp-" + self + "-XyZ789",
                                 ".state.json.tmp-notapid-AbC123", ".other.tmp-" + dead + "-AbC123"};
    for (const auto& name : names) write_text(dir() / name, "partial");
    EXPECT_EQ(remove_stale_replacements(path), 1);
    EXPECT_FALSE(fs::exists(dir() / names[0]));
    for (const auto& name : std::span(names).subspan(1)) EXPECT_TRUE(fs::exists(dir() / name)) << name;
}

TEST_F(FilesWindowsTest, DirectoryWalkOpensAndCreatesInTheFolderItHolds) {
    auto top = Directory::open(dir());
    ASSERT_TRUE(top) << top.error().message();
    ASSERT_TRUE(top->make_folder("sub", kPrivateFolder));
    EXPECT_EQ(top->make_folder("sub", kPrivateFolder).error(), std::errc::file_exists);
    write_text(dir() / "file", "x");
    EXPECT_FALSE(top->open_folder("file"));
    EXPECT_FALSE(top->open_folder("missing"));
    EXPECT_EQ(top->kind_of("file"), FileKind::Regular);
    EXPECT_EQ(top->kind_of("sub"), FileKind::Directory);
    EXPECT_EQ(top->kind_of("missing"), std::nullopt);
    EXPECT_EQ(top->open_file("file")->read_to_end().value(), "x");
    EXPECT_FALSE(top->open_file("sub"));
    auto created = top->create_file("made", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->write_all("made here"));
    ASSERT_TRUE(created->close());
    EXPECT_EQ(slurp(dir() / "made"), "made here");

    auto sub = top->open_folder("sub");
    ASSERT_TRUE(sub);
    auto written = FileReplacement::begin(*sub, "note.md");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write("kept inside"));
    auto committed = written->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(slurp(dir() / "sub/note.md"), "kept inside");
}

TEST_F(FilesWindowsTest, AWalkStaysWithTheFolderItOpenedWhenThePathIsTakenOver) {
    if (windows::running_under_wine())
        GTEST_SKIP() << "Wine 8 finds a folder handle's files by the folder's old path once it moved";
    fs::create_directories(dir() / "sub");
    auto sub = Directory::open(dir())->open_folder("sub");
    ASSERT_TRUE(sub);
    fs::rename(dir() / "sub", dir() / "sub-moved");
    fs::create_directories(dir() / "sub");
    auto written = FileReplacement::begin(*sub, "note.md");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write("kept inside"));
    auto committed = written->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(slurp(dir() / "sub-moved/note.md"), "kept inside");
    EXPECT_TRUE(fs::is_empty(dir() / "sub"));
}

TEST_F(FilesWindowsTest, SmallFileQueriesAndAppending) {
    auto a = make_unique_folder(dir(), "download-");
    auto b = make_unique_folder(dir(), "download-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->filename().string().starts_with("download-"));
    EXPECT_EQ(make_unique_folder(dir() / "missing", "x").error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(remove_file(*a));
    EXPECT_TRUE(fs::is_directory(*a));

    for (const char* name : {"tool.exe", "TOOL.CMD", "tool.bat"}) {
        write_text(dir() / name, "");
        EXPECT_TRUE(is_executable(dir() / name)) << name;
    }
    write_text(dir() / "notes.txt", "");
    EXPECT_FALSE(is_executable(dir() / "notes.txt"));
    EXPECT_FALSE(is_executable(dir() / "missing.exe"));
    EXPECT_FALSE(is_executable(*a));

    const auto log = dir() / "panel.log";
    ASSERT_TRUE(append_to_file(log, "one\n"));
    ASSERT_TRUE(append_to_file(log, "two\n"));
    EXPECT_EQ(slurp(log), "one\ntwo\n");
    auto refused = append_to_file(*a, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, AppendFailure::Open);
}

TEST_F(FilesWindowsTest, LinksInTheFilesPlaceAreRefusedNotFollowed) {
    if (windows::running_under_wine()) GTEST_SKIP() << "Wine 8 makes no symbolic links (CreateSymbolicLinkW is a stub)";
    const auto victim = root / "victim.txt";
    write_text(victim, "victim");
    const auto link = dir() / "planted";
    if (!::CreateSymbolicLinkW(link.c_str(), victim.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "this account may not make symbolic links (developer mode off)";
    for (auto how : {Creation::Exclusive, Creation::Truncate, Creation::Append, Creation::KeepContents})
        EXPECT_FALSE(File::create(link, how, kPrivateFile)) << static_cast<int>(how);
    EXPECT_FALSE(File::open_for_reading(link, Links::Refuse));
    EXPECT_EQ(File::open_for_reading(link, Links::Follow)->read_to_end().value(), "victim");
    EXPECT_FALSE(read_regular_file(link));
    EXPECT_EQ(link_info(link)->kind, FileKind::Link);
    EXPECT_EQ(Directory::open(dir())->kind_of("planted"), FileKind::Link);
    EXPECT_EQ(append_to_file(link, "x").error().text, "Too many levels of symbolic links");
    ASSERT_TRUE(write_file_atomically(link, "mine"));
    EXPECT_EQ(slurp(link), "mine");
    EXPECT_EQ(slurp(victim), "victim");
}

}  // namespace
}  // namespace kestrun::platform
