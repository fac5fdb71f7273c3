// Listing, reading and writing workspace files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"
#include "support/waits.h"
#include "workspace/task_workspace.h"
#include "workspace/workspace_files.h"
#include "workspace_fixture.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceFiles : public testing::WorkspaceEnv {};

TEST_F(WorkspaceFiles, ListingSkipsHiddenAndProgressFilesEntersEachInsideFolderOnceInByteOrder) {
    lay_out();
    const fs::path r = ws() / "from-ai" / "report";
    for (const char* name : {"a.txt", ".hidden", "_task.md", "B.txt", "\xc3\xa9.txt", "sub/b.txt", "sub/_task.md",
                             ".cache/c.txt", ".cache/.d"})
        testing::write_text(r / name, "x");
    fs::create_directory_symlink(r, r / "sub" / "back_up");         // a loop: entered once
    fs::create_directory_symlink(ws() / "sub", r / "to_sub");        // inside: entered
    fs::create_directory_symlink(outside(), r / "to_outside");       // outside: not entered
    fs::create_symlink(ws() / "a.txt", r / "in_file");               // inside target: listed
    fs::create_symlink(outside() / "secret.txt", r / "out_file");    // outside target: left out
    fs::create_symlink(r / "gone.txt", r / "dangling");              // nothing to list

    auto files = list_workspace_files(r.string() + "/");
    ASSERT_TRUE(files) << files.error();
    const std::string d = fs::canonical(r).string();
    const std::string s = fs::canonical(ws() / "sub").string();
    EXPECT_EQ(*files, (std::vector<std::string>{d + "/.cache/c.txt", d + "/B.txt", d + "/a.txt", d + "/in_file",
                                                d + "/sub/b.txt", d + "/\xc3\xa9.txt", s + "/b.txt"}));
    for (const auto& path : *files) EXPECT_TRUE(read_workspace_file(path)) << "a listed path reads back: " << path;

    fs::create_directories(ws() / "empty");
    EXPECT_EQ(list_workspace_files((ws() / "empty").string()), std::vector<std::string>{});
    EXPECT_EQ(list_workspace_files((ws() / "missing").string()).error(), "Directory not found: No such file or directory");
}

TEST_F(WorkspaceFiles, ListingBeforeTheWorkspaceExistsFailsAtTheRoot) {
    EXPECT_EQ(list_workspace_files(home().string()).error(), "Failed to resolve workspace root: No such file or directory");
    EXPECT_FALSE(fs::exists(ws()));
}

TEST_F(WorkspaceFiles, ReadAnswersBytesNameAndMediaTypeByExtension) {
    struct Case {
        std::string name;
        std::string mime;
    };
    const Case cases[] = {
        {"Photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"notes.md", "application/octet-stream"},
        {"subs.srt", "text/plain"},  {"noext", "application/octet-stream"}, {"x.tar.ZIP", "application/zip"},
        {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"v.webm", "video/webm"},    {"s.svg", "image/svg+xml"},           {"t.mp3", "audio/mpeg"},
        {"dot.", "application/octet-stream"},
    };
    const std::string bytes("\x00\x01\xff", 3);
    for (const auto& c : cases) {
        testing::write_text(ws() / c.name, bytes);
        auto data = read_workspace_file((ws() / c.name).string());
        ASSERT_TRUE(data) << c.name << ": " << data.error();
        EXPECT_EQ(to_json(*data).dump(),
                  ordered_json({{"data_base64", "AAH/"}, {"filename", c.name}, {"mime_type", c.mime}, {"size", 3}}).dump())
            << c.name;
    }
    EXPECT_EQ(read_workspace_file((ws() / "nope.txt").string()).error(),
              "File not found or inaccessible: No such file or directory");
    EXPECT_EQ(read_workspace_file(ws().string()).error(), "Failed to read file: Is a directory");
}

TEST_F(WorkspaceFiles, ReadAndZipRefuseFilesBeyondTheSizeCap) {
    testing::write_text(ws() / "four.bin", "1234");
    testing::write_text(ws() / "five.bin", "12345");
    setenv("KESTRUN_WORKSPACE_MAX_BYTES", "4", 1);
    EXPECT_TRUE(read_workspace_file((ws() / "four.bin").string()));
    EXPECT_EQ(read_workspace_file((ws() / "five.bin").string()).error(),
              "Failed to read file: file is larger than 4 bytes");
    const std::string four = (ws() / "four.bin").string();
    const std::string five = (ws() / "five.bin").string();
    EXPECT_EQ(zip_workspace_files({five}, "z.zip").error(), "Failed to read " + five + ": file is larger than 4 bytes");
    setenv("KESTRUN_WORKSPACE_MAX_BYTES", "8", 1);
    EXPECT_EQ(zip_workspace_files({four, five}, "z.zip").error(),
              "Failed to read " + five + ": file is larger than 8 bytes")
        << "the files together pass the cap; the one crossing it is named";
    EXPECT_TRUE(zip_workspace_files({four, four}, "z.zip"));
}

TEST_F(WorkspaceFiles, WriteCreatesFoldersReplacesTheFileAndRefusesPathsWithoutAFolder) {
    const fs::path file = ws() / "x" / "y" / "z.txt";
    ASSERT_TRUE(write_workspace_text_file(file.string(), "first version"));
    ASSERT_TRUE(write_workspace_text_file(file.string(), "\xe4\xbd\xa0\xe5\xa5\xbd"));
    EXPECT_EQ(testing::slurp(file), "\xe4\xbd\xa0\xe5\xa5\xbd");

    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/", "Invalid file path: no parent directory"},
        {"", "Invalid file path: no parent directory"},
        {"bare.txt", "Failed to resolve parent directory: No such file or directory"},
        {(ws() / "x" / "y").string() + "/", "Failed to write file: Is a directory"},
        {(ws() / "x" / "y" / "..").string(), "Failed to write file: Is a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_workspace_text_file(c.path, "t").error(), c.error) << c.path;
    EXPECT_FALSE(fs::exists(fs::current_path() / "bare.txt"));
}

// A fifo or a socket in the workspace (the agent may make one) is refused at once by every
// command that reads or writes it, instead of holding a worker until something writes to it.
TEST_F(WorkspaceFiles, FifosAndSocketsAreRefusedAtOnce) {
    using namespace std::chrono_literals;
    auto error_of = [](const auto& result) { return result ? std::string("ok") : result.error(); };
    const std::pair<const char*, std::function<bool(const fs::path&)>> kinds[] = {
        {"fifo", testing::make_fifo}, {"socket", testing::make_socket_file}};
    for (const auto& [kind, make] : kinds) {
        fs::remove_all(ws());
        fs::create_directories(ws());
        const fs::path special = ws() / "special.txt";
        ASSERT_TRUE(make(special) && make(ws() / "_task.md")) << kind;
        const std::string p = special.string();
        const std::pair<std::function<std::string()>, std::string> cases[] = {
            {[&] { return error_of(write_workspace_text_file(p, "new")); }, "Failed to write file: not a regular file"},
            {[&] { return error_of(read_workspace_file(p)); }, "Failed to read file: not a regular file"},
            {[&] { return error_of(zip_workspace_files({p}, "a.zip")); }, "Failed to read " + p + ": not a regular file"},
            {[&] { return error_of(read_task_progress()); }, "Failed to read _task.md: not a regular file"},
        };
        for (const auto& [run, expected] : cases) {
            auto answer = testing::answer_within(10s, run, [&] {
                testing::release_fifo(special);
                testing::release_fifo(ws() / "_task.md");
            });
            ASSERT_TRUE(answer) << kind << ": " << expected << " waited";
            EXPECT_EQ(*answer, expected) << kind;
        }
        EXPECT_EQ(fs::symlink_status(special).type(), std::string(kind) == "fifo" ? fs::file_type::fifo
                                                                                   : fs::file_type::socket);
    }
}

// A file of the workspace that is a hard link to a file outside is replaced by a write, not
// written through: the outside name keeps its content.
TEST_F(WorkspaceFiles, AWriteReplacesAHardLinkAndLeavesItsTwinOutside) {
    lay_out();
    testing::write_text(outside() / "twin.md", "the outside file");
    fs::create_hard_link(outside() / "twin.md", ws() / "SOUL.md");
    const auto before = everything_outside();
    ASSERT_TRUE(write_workspace_text_file((ws() / "SOUL.md").string(), "a new soul"));
    EXPECT_EQ(testing::slurp(ws() / "SOUL.md"), "a new soul");
    EXPECT_EQ(everything_outside(), before);
    EXPECT_EQ(fs::hard_link_count(outside() / "twin.md"), 1u);
}

}  // namespace
}  // namespace kestrun::workspace
