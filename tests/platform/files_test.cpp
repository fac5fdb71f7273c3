// What any implementation of the file facility must do: creation ways, reads at offsets,
// whole-file reads, replacement in one step (also by concurrent writers), file identity.
// Modes and links: files_linux_test.cpp, files_windows_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "files_test_fixture.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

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
    ASSERT_TRUE(copy->sync());
    ASSERT_TRUE(copy->close());
    EXPECT_EQ(slurp(dir() / "copy"), "again");
}

TEST_F(FilesTest, RangesReadAtTheirOffsetAndEveryReadIsCountedOnItsThread) {
    const auto path = dir() / "data";
    write_text(path, "0123456789");
    auto file = File::open_for_reading(path, Links::Refuse);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->seek(4));
    struct Case {
        uint64_t offset;
        size_t length;
        const char* expected;
    };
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
    EXPECT_EQ(bytes_read_on_this_thread() - before, 12u);
    before = bytes_read_on_this_thread();
    std::thread([&] { (void)read_regular_file(path); }).join();
    EXPECT_EQ(bytes_read_on_this_thread(), before);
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

}  // namespace
}  // namespace kestrun::platform
