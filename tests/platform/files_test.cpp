// What any implementation of the file facility must do: creation ways, reads at offsets,
// whole-file reads, file kinds and times, replacement in one step (also by concurrent
// writers in threads and in other processes, the helper replacing_writer), file identity,
// folder walks, leftovers of ended writers, links refused. Modes and the Linux-only link
// cases: files_linux_test.cpp; the read-only attribute and executables by extension:
// files_windows_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>

#include "files_test_fixture.h"
#include "platform/process.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

// Each way of creating meets the same three bytes, "old", so the text read back shows where the
// write began and whether the old tail survived.
TEST_F(FilesTest, CreationWaysTreatAnExistingFileAsTheySay) {
    struct Case {
        Creation how;
        const char* written;
        const char* expected;  // nullptr: the creation fails
    };
    // The rows differ by start and tail. Truncate empties the file first and leaves "new"; Append
    // starts at offset 3 and leaves "old+new"; "NE" written from offset 0 covers "ol" and keeps
    // the "d", which gives "NEd". KeepContents and InPlace give the same bytes here, so this table
    // does not tell them apart.
    const Case cases[] = {
        {Creation::Exclusive, "new", nullptr},
        {Creation::Truncate, "new", "new"},
        {Creation::Append, "+new", "old+new"},
        {Creation::KeepContents, "NE", "NEd"},
        {Creation::InPlace, "NE", "NEd"},
    };
    for (const auto& c : cases) {
        const auto path = dir() / "existing";
        // The row before left its own result at this path, so the text is set back before every
        // creation.
        write_text(path, "old");
        auto file = File::create(path, c.how, kPrivateFile);
        // A refused creation must also leave the old bytes alone. There is no open file after it,
        // so the row ends here and the write below is never reached with an error in hand.
        if (c.expected == nullptr) {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), std::errc::file_exists);
            EXPECT_EQ(slurp(path), "old");
            continue;
        }
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(file->write_all(c.written));
        // The file is closed before its path is read, so the text compared is that of a finished
        // writer and a failing close is noticed as well.
        ASSERT_TRUE(file->close());
        EXPECT_EQ(slurp(path), c.expected) << static_cast<int>(c.how);
    }
    fs::create_directory(dir() / "folder");
    EXPECT_FALSE(File::create(dir() / "folder", Creation::Truncate, kPrivateFile)) << "a folder is no file";
}

// One open file serves the whole test, so its position carries over from step to step: reads at
// offsets leave it, read_to_end and copy_to start from it, and seek sets it.
TEST_F(FilesTest, OpenFilesReadAtOffsetsSeekTruncateAndCopy) {
    const auto path = dir() / "data";
    write_text(path, "0123456789");
    auto file = File::open_for_reading(path, Links::Refuse);
    ASSERT_TRUE(file);
    // The offset comes first, then the length: four bytes from offset 3 are bytes 3 to 6.
    EXPECT_EQ(file->read_at(3, 4), "3456");
    EXPECT_EQ(file->read_at(8, 100), "89");  // short at the end
    // An offset past the ten bytes gives an empty text, just as a read that has nothing left
    // would.
    EXPECT_EQ(file->read_at(20, 4), "");
    EXPECT_EQ(file->read_to_end().value(), "0123456789") << "reads at offsets leave the position";
    // The read before ran to the end, so the position has to be set again; from 6, four bytes
    // remain.
    ASSERT_TRUE(file->seek(6));
    EXPECT_EQ(file->read_to_end().value(), "6789");
    EXPECT_EQ(file->info()->size, 10u);

    // copy_to copies from the source's position, not from its start: ten bytes less the two
    // skipped leave "23456789". Without this seek it would begin at the end, where the last read
    // stopped.
    ASSERT_TRUE(file->seek(2));
    auto copy = File::create(dir() / "copy", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(file->copy_to(*copy));
    // The copy is still open here, so its bytes must reach the file without waiting for a close.
    EXPECT_EQ(slurp(dir() / "copy"), "23456789");

    // The eight copied bytes have moved the copy's position on. The exact text "again" shows that
    // truncate also brings writing back to the start; a write at offset 8 would leave a gap of
    // zero bytes before it.
    ASSERT_TRUE(copy->truncate());
    ASSERT_TRUE(copy->write_all("again"));
    ASSERT_TRUE(copy->sync());
    ASSERT_TRUE(copy->close());
    EXPECT_EQ(slurp(dir() / "copy"), "again");
}

// The counter is a running total for the thread, so the checks take its value before a read and
// compare the difference.
TEST_F(FilesTest, RangesReadAtTheirOffsetAndEveryReadIsCountedOnItsThread) {
    const auto path = dir() / "data";
    write_text(path, "0123456789");
    auto file = File::open_for_reading(path, Links::Refuse);
    ASSERT_TRUE(file);
    // The position is set off zero before the ranges, so the read after the loop can show that
    // none of them moved it: it must still give the six bytes from offset 4.
    ASSERT_TRUE(file->seek(4));
    struct Case {
        uint64_t offset;
        size_t length;
        const char* expected;
    };
    // The count follows the bytes delivered, not those asked for: 100 bytes asked at offset 8 of
    // 10 add 2. A range that starts exactly at the end, one past it and one of length 0 all
    // succeed with an empty text and add nothing.
    const Case cases[] = {{0, 10, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {10, 4, ""}, {20, 4, ""}, {5, 0, ""}};
    for (const auto& c : cases) {
        const uint64_t before = bytes_read_on_this_thread();
        auto range = file->read_range(c.offset, c.length);
        ASSERT_TRUE(range) << range.error().message();
        EXPECT_EQ(*range, c.expected) << c.offset << "+" << c.length;
        EXPECT_EQ(bytes_read_on_this_thread() - before, std::string_view(c.expected).size()) << c.offset;
    }
    // The position stays where it was.
    EXPECT_EQ(file->read_to_end().value(), "456789");

    // Whole reads count too; another thread's reads do not count here.
    uint64_t before = bytes_read_on_this_thread();
    EXPECT_EQ(file->read_at(1, 2), "12");
    ASSERT_TRUE(read_regular_file(path));
    // Two bytes from read_at and ten from the whole file make 12.
    EXPECT_EQ(bytes_read_on_this_thread() - before, 12u);
    before = bytes_read_on_this_thread();
    // The join comes before the counter is read again, so the other thread's ten bytes have
    // certainly been read by then and would show if the total were shared.
    std::thread([&] { (void)read_regular_file(path); }).join();
    EXPECT_EQ(bytes_read_on_this_thread(), before);
}

TEST_F(FilesTest, ReadingARegularFileOnly) {
    write_text(dir() / "file", "content");
    auto content = read_regular_file(dir() / "file");
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content->data, "content");
    // The identity comes back with the data, so a caller can tell which file the bytes belong to
    // without asking the path a second time.
    EXPECT_EQ(content->identity, link_info(dir() / "file")->identity);

    fs::create_directory(dir() / "folder");
    auto folder = read_regular_file(dir() / "folder");
    ASSERT_FALSE(folder);
    // A folder gives the facility's own error code, while the missing file below gives the
    // system's.
    EXPECT_EQ(folder.error(), FileErrc::NotRegularFile);
    EXPECT_EQ(folder.error().message(), "not a regular file");

    EXPECT_EQ(read_regular_file(dir() / "missing").error(), std::errc::no_such_file_or_directory);
}

// A file written anew through one of its names (hard links) is replaced, so its other
// names keep what they hold; a file with one name is written in place.
TEST_F(FilesTest, RewritingReplacesAFileWithOtherNamesAndWritesAnOnlyNameInPlace) {
    // The old text is longer than "fresh" on purpose: a rewrite in place that did not cut the file
    // would leave its tail behind.
    write_text(dir() / "only", "old contents, longer than the new");
    write_text(root / "twin", "the twin's own text");
    // The second name lies outside dir(), so it takes no part in the listing at the end, yet it
    // shares its file with "linked" until the rewrite.
    fs::create_hard_link(root / "twin", dir() / "linked");
    EXPECT_EQ(link_info(dir() / "linked")->links, 2u);
    const auto only = link_info(dir() / "only")->identity;
    auto folder = Directory::open(dir());
    ASSERT_TRUE(folder);
    // The three names stand for three states: a file with one link, a file with two, and no file
    // yet. The caller makes the same calls for each, and rewrite_file chooses the way.
    for (const char* name : {"only", "linked", "new"}) {
        auto file = folder->rewrite_file(name, kPrivateFile);
        ASSERT_TRUE(file) << name << ": " << file.error().message();
        ASSERT_TRUE(file->write("fresh"));
        ASSERT_TRUE(file->finish());
        EXPECT_EQ(slurp(dir() / name), "fresh") << name;
    }
    EXPECT_EQ(slurp(root / "twin"), "the twin's own text");
    // The pair had two links to one file. Replacing "linked" gives that name a file of its own, so
    // both counts fall to 1; a write in place would have kept them at 2 and changed the twin's
    // text.
    EXPECT_EQ(link_info(root / "twin")->links, 1u);
    EXPECT_EQ(link_info(dir() / "linked")->links, 1u);
    EXPECT_EQ(link_info(dir() / "only")->identity, only) << "written in place";
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"linked", "new", "only"})) << "no temporary file left";
}

TEST_F(FilesTest, InfoKindsTimesAndErrors) {
    write_text(dir() / "file", "12345");
    fs::create_directory(dir() / "folder");
    struct Case {
        const char* name;
        std::optional<FileKind> kind;  // nothing: an error
    };
    // An empty kind stands for a missing path. No row is a link, so the query that follows links
    // and the one that does not must agree.
    for (const auto& c : {Case{"file", FileKind::Regular}, Case{"folder", FileKind::Directory}, Case{"missing", {}}}) {
        auto followed = file_info(dir() / c.name);
        auto itself = link_info(dir() / c.name);
        // These two checks end the test on a mismatch, because the lines below use the value or
        // the error without asking again which one is there.
        ASSERT_EQ(followed.has_value(), c.kind.has_value()) << c.name;
        ASSERT_EQ(itself.has_value(), c.kind.has_value()) << c.name;
        if (!c.kind) {
            EXPECT_EQ(followed.error(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(followed.error().message(), "No such file or directory");
            continue;
        }
        EXPECT_EQ(followed->kind, *c.kind) << c.name;
        EXPECT_EQ(itself->kind, *c.kind) << c.name;
    }
    EXPECT_EQ(file_info(dir() / "file")->size, 5u);

    // MinGW's last_write_time sets whole seconds; Linux's precision: files_linux_test.cpp.
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(3);
    // Three hours back is far from the moment the file was written, so a time that was never set
    // could not pass the check below. The file clock may count from another epoch, hence from_sys.
    fs::last_write_time(dir() / "file", fs::file_time_type::clock::from_sys(when));
    // Cutting a time to whole seconds loses less than one second, so a full second is the widest
    // gap allowed.
    EXPECT_LE(std::chrono::abs(file_info(dir() / "file")->modified - when), std::chrono::seconds(1));
}

TEST_F(FilesTest, IdentityFollowsTheFileNotItsName) {
    const auto path = dir() / "sealed";
    write_text(path, "one");
    // The identity is taken before the rename and the replacement, and all later ones are compared
    // with it.
    const auto first = link_info(path)->identity;
    EXPECT_EQ(link_info(path)->identity, first);

    fs::rename(path, dir() / "moved");
    EXPECT_EQ(link_info(dir() / "moved")->identity, first);

    // The replacement is a second file written beside the first and then given its name. Both
    // exist at once for a while, so they cannot share an identity, though the name stays the same.
    ASSERT_TRUE(write_file_atomically(dir() / "moved", "two"));
    EXPECT_NE(link_info(dir() / "moved")->identity, first);
}

TEST_F(FilesTest, ReadersSeeTheOldContentOrTheNewNeverAPart) {
    const auto path = dir() / "config.json";
    const std::string old_text(100000, 'o');
    const std::string new_text(150000, 'n');
    write_text(path, old_text);

    auto replacement = FileReplacement::begin(path);
    ASSERT_TRUE(replacement);
    // The 150000 bytes go in as three pieces, at 0, 50000 and 100000. The old text has another
    // length and another letter, so any mixture of the two would show after each piece.
    for (size_t at = 0; at < new_text.size(); at += 50000) {
        ASSERT_TRUE(replacement->write(std::string_view(new_text).substr(at, 50000)));
        EXPECT_EQ(slurp(path), old_text);  // unchanged until the commit
    }
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(slurp(path), new_text);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"config.json"});

    // A replacement given up before its commit leaves the old file and no temporary.
    {
        auto abandoned = FileReplacement::begin(path);
        ASSERT_TRUE(abandoned);
        ASSERT_TRUE(abandoned->write("half"));
        // The two names are the old file and the temporary. The object goes out of scope just
        // after this without a commit, and its destructor has to remove the temporary.
        EXPECT_EQ(names_in(dir()).size(), 2u);
    }
    EXPECT_EQ(slurp(path), new_text);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"config.json"});

    // Long names still fit a temporary name beside them.
    const std::string long_name(200, 'l');
    ASSERT_TRUE(write_file_atomically(dir() / long_name, "long"));
    EXPECT_EQ(slurp(dir() / long_name), "long");

    // A folder that does not exist: the system's error, nothing created.
    auto missing = write_file_atomically(dir() / "no-such-folder/file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, AnOpenReaderKeepsTheOldFileWholeAndDoesNotStopTheReplacement) {
    if (testing::running_under_wine())
        GTEST_SKIP() << "Wine 8 has no POSIX rename semantics: a file open elsewhere cannot be renamed over";
    const auto path = dir() / "config.json";
    const std::string old_text(100000, 'o');
    write_text(path, old_text);
    // The reader must be open before the replacement, for it is to keep the file that the name
    // then leaves behind. Its first read comes after the commit and still finds all 100000 old
    // bytes.
    auto reader = File::open_for_reading(path, Links::Follow);
    ASSERT_TRUE(reader);
    auto committed = write_file_atomically(path, "new");
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(reader->read_to_end().value(), old_text);
    EXPECT_EQ(slurp(path), "new");
}

// Twelve writers, four processes and eight threads, share one path, and each has a letter of its
// own. Whichever commits last, the file must hold 4096 bytes of a single letter.
TEST_F(FilesTest, ConcurrentReplacementsFromThreadsAndProcessesEachLandWhole) {
    const auto path = dir() / "shared";
    std::vector<Child> processes;
    // The processes are started before the threads. A failed ASSERT returns from the test, and
    // returning past a std::thread that is not joined would end the whole test program.
    for (const char* c : {"p", "q", "r", "s"}) {
        auto writer = spawn(testing::helper_command("replacing_writer", {path.string(), c, "20"}));
        ASSERT_TRUE(writer) << writer.error();
        processes.push_back(std::move(*writer));
    }
    std::vector<std::thread> threads;
    for (char c : std::string("abcdefgh")) {
        // The letter is captured by value because the loop variable is gone by the next turn while
        // the thread may still run. The path can be a reference: the threads are joined before it
        // goes away.
        threads.emplace_back([&, c] {
            for (int i = 0; i < 20; ++i) {
                auto written = write_file_atomically(path, std::string(4096, c));
                EXPECT_TRUE(written) << written.error().message();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& p : processes) {
        auto ended = p.wait_captured();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->status.success()) << ended->err;
    }
    const auto text = slurp(path);
    // The size is asserted first because front() on an empty string is undefined. Counting the
    // first letter then finds a mixture even when the length is right.
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(std::ranges::count(text, text.front()), 4096);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"shared"});
}

// The id of a helper that has ended: once waited for, it names no process.
std::string ended_helper_id() {
    auto ended = spawn(testing::helper_command("child_helper", {"exit", "0"}));
    // ASSERT needs a function that returns void, so this helper only records a failure and gives
    // "0" instead of an id.
    EXPECT_TRUE(ended) << ended.error();
    if (!ended) return "0";
    const auto id = std::to_string(ended->pid());  // before the wait, which forgets it
    EXPECT_TRUE(ended->wait().success());
    return id;
}

TEST_F(FilesTest, LeftoversOfEndedWritersAreRemovedOthersStay) {
    const auto path = dir() / "state.json";
    write_text(path, "{}");
    const std::string dead = ended_helper_id();
    const auto self = std::to_string(current_process_id());
    // Only the first name meets every condition: it belongs to this file and its writer has ended.
    // The others carry the id of this running test, no number at all, or another file's name, so
    // the sweep must count 1.
    const std::string names[] = {".state.json.tmp-" + dead + "-AbC123", ".state.json.tmp-" + self + "-XyZ789",
                                 ".state.json.tmp-notapid-AbC123", ".other.tmp-" + dead + "-AbC123"};
    for (const auto& name : names) write_text(dir() / name, "partial");
    EXPECT_EQ(remove_stale_replacements(path), 1);
    EXPECT_FALSE(fs::exists(dir() / names[0]));
    for (const auto& name : std::span(names).subspan(1)) EXPECT_TRUE(fs::exists(dir() / name)) << name;
}

// The sweep of a whole folder reads a temporary name of any file from its end: a file
// name may itself hold ".tmp-"; the folder's own sub-folders are not entered.
TEST_F(FilesTest, LeftoversOfEndedWritersOfAnyFileInAFolderAreRemovedOthersStay) {
    const std::string dead = ended_helper_id();
    const auto self = std::to_string(current_process_id());
    struct Case {
        std::string name;
        bool removed;
    };
    // Removal needs a leading dot, a file name, ".tmp-", the id of an ended process, a dash and
    // exactly six letters or digits at the very end. Each row that stays breaks one of these:
    // "AbC12" is too short, "AbC1234" too long, "AbC12_" holds an underscore, and "..tmp-" leaves
    // nothing between the dot and the marker.
    const Case cases[] = {
        {".notes.md.tmp-" + dead + "-AbC123", true},
        {".a.tmp-" + dead + "-x.tmp-" + dead + "-Zz9Zz9", true},  // the file ".a.tmp-<pid>-x"
        {".n.tmp-" + dead + "-000000", true},
        {".notes.md.tmp-" + self + "-AbC123", false},              // a writer that runs
        {".notes.md.tmp-notapid-AbC123", false},
        {".notes.md.tmp--AbC123", false},
        {".notes.md.tmp-12345678901-AbC123", false},              // no process id has 11 digits
        {".notes.md.tmp-" + dead + "-AbC12", false},
        {".notes.md.tmp-" + dead + "-AbC12_", false},
        {".notes.md.tmp-" + dead + "-AbC1234", false},
        {"notes.md.tmp-" + dead + "-AbC123", false},               // no leading dot
        {".tmp-" + dead + "-AbC123", false},                       // no file name
        {"..tmp-" + dead + "-AbC123", false},
        {".notes.md.tmp-" + dead + "-AbC123.md", false},
    };
    for (const auto& c : cases) write_text(dir() / c.name, "partial");
    // This name would be removed if it lay in the folder itself, so only its place below can save
    // it.
    write_text(dir() / "sub" / (".x.tmp-" + dead + "-AbC123"), "below");
    // The expected count is taken from the table, so a new row needs no second change. The names
    // are checked one by one as well, since a right count could come from the wrong files.
    int expected = 0;
    for (const auto& c : cases) expected += c.removed ? 1 : 0;
    EXPECT_EQ(remove_stale_replacements_in(dir()), expected);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(dir() / "sub" / (".x.tmp-" + dead + "-AbC123")));
}

TEST_F(FilesTest, DirectoryWalkOpensAndCreatesInTheFolderItHolds) {
    auto top = Directory::open(dir());
    ASSERT_TRUE(top) << top.error().message();
    ASSERT_TRUE(top->make_folder("sub", kPrivateFolder));
    // make_folder does not accept a folder that is already there, so a caller that wants it either
    // way has to handle file_exists.
    EXPECT_EQ(top->make_folder("sub", kPrivateFolder).error(), std::errc::file_exists);
    write_text(dir() / "file", "x");
    EXPECT_FALSE(top->open_folder("file"));
    EXPECT_FALSE(top->open_folder("missing"));
    EXPECT_EQ(top->kind_of("file"), FileKind::Regular);
    EXPECT_EQ(top->kind_of("sub"), FileKind::Directory);
    // A missing name gives no kind, which differs from the refusals above, where open_folder
    // returns an error.
    EXPECT_EQ(top->kind_of("missing"), std::nullopt);
    EXPECT_EQ(top->open_file("file")->read_to_end().value(), "x");
    auto created = top->create_file("made", Creation::Exclusive, kPrivateFile);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->write_all("made here"));
    ASSERT_TRUE(created->close());
    EXPECT_EQ(slurp(dir() / "made"), "made here");

    auto sub = top->open_folder("sub");
    ASSERT_TRUE(sub);
    // This form of begin takes the held folder and a bare name instead of a path, so the temporary
    // and the final file both belong to that folder.
    auto written = FileReplacement::begin(*sub, "note.md");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write("kept inside"));
    auto committed = written->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(slurp(dir() / "sub/note.md"), "kept inside");
}

TEST_F(FilesTest, AWalkStaysWithTheFolderItOpenedWhenThePathIsTakenOver) {
    if (testing::running_under_wine())
        GTEST_SKIP() << "Wine 8 finds a folder handle's files by the folder's old path once it moved";
    fs::create_directories(dir() / "sub");
    // The parent Directory is a temporary that ends with this statement, so the sub-folder must
    // stay usable without it.
    auto sub = Directory::open(dir())->open_folder("sub");
    ASSERT_TRUE(sub);
    fs::rename(dir() / "sub", dir() / "sub-moved");
    // An empty folder now has the old path. A writer that looked the path up again would put the
    // note here, which the emptiness check below would show.
    fs::create_directories(dir() / "sub");
    auto written = FileReplacement::begin(*sub, "note.md");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write("kept inside"));
    auto committed = written->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(slurp(dir() / "sub-moved/note.md"), "kept inside");
    EXPECT_TRUE(fs::is_empty(dir() / "sub"));
    EXPECT_EQ(names_in(dir() / "sub-moved"), std::vector<std::string>{"note.md"});
}

TEST_F(FilesTest, SmallFileQueriesAndAppending) {
    // A fresh folder each time, named with the prefix.
    auto a = make_unique_folder(dir(), "download-");
    auto b = make_unique_folder(dir(), "download-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->filename().string().starts_with("download-"));
    EXPECT_EQ(make_unique_folder(dir() / "missing", "x").error(), std::errc::no_such_file_or_directory);
    // A folder is refused even when it is empty, as this one is.
    EXPECT_FALSE(remove_file(*a)) << "folders are not removed";
    EXPECT_TRUE(fs::is_directory(*a));
    EXPECT_FALSE(is_executable(dir() / "missing"));

    const auto log = dir() / "panel.log";
    // The first append creates the log and the second adds to it, so a caller need not make the
    // file beforehand.
    ASSERT_TRUE(append_to_file(log, "one\n"));
    ASSERT_TRUE(append_to_file(log, "two\n"));
    EXPECT_EQ(slurp(log), "one\ntwo\n");
    auto refused = append_to_file(*a, "x");
    ASSERT_FALSE(refused);
    // The failure names the stage it came from: a folder already fails at the opening, before
    // anything is written.
    EXPECT_EQ(refused.error().stage, AppendFailure::Open);
}

TEST_F(FilesTest, LinksInTheFilesPlaceAreRefusedNotFollowed) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine 8 makes no symbolic links (CreateSymbolicLinkW is a stub)";
    const auto victim = root / "victim.txt";
    write_text(victim, "victim");
    const auto link = dir() / "planted";
    if (!testing::make_file_link(victim, link))
        GTEST_SKIP() << "this account may not make symbolic links (developer mode off)";
    for (auto how :
         {Creation::Exclusive, Creation::Truncate, Creation::Append, Creation::KeepContents, Creation::InPlace}) {
        // Exclusive fails on any existing name; the other four ways would open an existing file,
        // so for them it is the link itself that must be refused. The victim's text is read after
        // each, since a truncation through the link would empty it even if nothing were written.
        EXPECT_FALSE(File::create(link, how, kPrivateFile)) << static_cast<int>(how);
        EXPECT_EQ(slurp(victim), "victim");
        EXPECT_EQ(link_info(link)->kind, FileKind::Link) << "the link itself stays";
    }
    // Reading refuses a link only when asked to.
    EXPECT_FALSE(File::open_for_reading(link, Links::Refuse));
    EXPECT_EQ(File::open_for_reading(link, Links::Follow)->read_to_end().value(), "victim");
    EXPECT_FALSE(read_regular_file(link));
    // file_info looks through the link and reports the six bytes of "victim", whereas link_info
    // and kind_of report the link itself.
    EXPECT_EQ(file_info(link)->kind, FileKind::Regular);
    EXPECT_EQ(file_info(link)->size, 6u);
    EXPECT_EQ(Directory::open(dir())->kind_of("planted"), FileKind::Link);
    auto appended = append_to_file(link, "x");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().stage, AppendFailure::Open);
    // This is the usual system text for ELOOP, the error of an open that refuses to follow a link.
    EXPECT_EQ(appended.error().text, "Too many levels of symbolic links");
    // A replacement replaces the link, its target left alone.
    ASSERT_TRUE(write_file_atomically(link, "mine"));
    // The commit puts the new file under the link's name without going through the link, so the
    // name turns from a link into a regular file.
    EXPECT_EQ(link_info(link)->kind, FileKind::Regular);
    EXPECT_EQ(slurp(link), "mine");
    EXPECT_EQ(slurp(victim), "victim");
}

}  // namespace
}  // namespace kestrun::platform
