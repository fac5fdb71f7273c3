// The file facility on Windows beside files_test.cpp: the read-only attribute as the mode,
// executables by extension, the names a folder holds.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <span>
#include <thread>

#include "files_test_fixture.h"
#include "platform/process_id.h"
#include "platform/windows/system.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::slurp;
using kestrun::testing::write_text;

class FilesWindowsTest : public FilesTest {
protected:
    static bool read_only(const fs::path& path) {
        return (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
    }
};

// Windows has no modes: the owner's write bit is the read-only attribute.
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

// Windows tells executables by their extension; Linux by the execute bit.
TEST_F(FilesWindowsTest, ExecutablesAreFilesWithAnExecutableExtension) {
    for (const wchar_t* name : {L"tool.exe", L"TOOL.CMD", L"tool.bat", L"\u00e4rger.ExE"}) {
        write_text(dir() / name, "");
        EXPECT_TRUE(is_executable(dir() / name)) << name;
    }
    write_text(dir() / "notes.txt", "");
    EXPECT_FALSE(is_executable(dir() / "notes.txt"));
    write_text(dir() / L"tool.\u00e9xe", "");
    EXPECT_FALSE(is_executable(dir() / L"tool.\u00e9xe"));
    EXPECT_FALSE(is_executable(dir() / "missing.exe"));
}

// Windows opens no folder as a file and runs none; Linux opens a folder for reading like a
// file, and its search bit reads as executable.
TEST_F(FilesWindowsTest, AFolderIsNeitherAFileToOpenNorAnExecutable) {
    fs::create_directory(dir() / "sub");
    auto top = Directory::open(dir());
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_FALSE(top->open_file("sub"));
    EXPECT_FALSE(is_executable(dir() / "sub"));
}

// A name given to an open folder is one name: Windows would read "\\" as a step into a
// subfolder and ":" as a file's stream, so such names (ordinary on Linux) are refused
// before anything is created, as are the names Win32 cannot reach.
TEST_F(FilesWindowsTest, AFolderTakesOnlyNamesWindowsCanHold) {
    fs::create_directory(dir() / "sub");
    auto top = Directory::open(dir());
    ASSERT_TRUE(top) << top.error().message();
    for (const char* name : {"sub\\escape.md", "sub/escape.md", "..\\escape.md", "10:30.md", "note.md:stream",
                             "a*b", "what?", "trailing.", "trailing ", "..", ".", ""}) {
        EXPECT_EQ(top->create_file(name, Creation::Exclusive, kPrivateFile).error(), std::errc::invalid_argument)
            << name;
        EXPECT_EQ(top->make_folder(name, kPrivateFolder).error(), std::errc::invalid_argument) << name;
        EXPECT_EQ(FileReplacement::begin(*top, name).error(), std::errc::invalid_argument) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir() / "sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
    for (const char* name : {"meeting 10-30.md", "wait....md", "v1..v2 diff.md", "caf\u00e9.md"}) {
        EXPECT_TRUE(top->create_file(name, Creation::Exclusive, kPrivateFile)) << name;
    }
}

}  // namespace
}  // namespace kestrun::platform
