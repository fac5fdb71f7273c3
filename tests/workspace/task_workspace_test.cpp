// Attachments saved under "from-app", task folders under "from-ai", the progress file.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "base/base64.h"
#include "workspace/task_workspace.h"
#include "workspace_fixture.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class TaskWorkspace : public testing::WorkspaceEnv {
protected:
    // 2025-03-05 14:07:09 local time.
    static std::chrono::system_clock::time_point march_fifth() {
        std::tm tm{};
        tm.tm_year = 125;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 14;
        tm.tm_min = 7;
        tm.tm_sec = 9;
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
    fs::path from_app() const { return ws() / "from-app"; }
};

TEST_F(TaskWorkspace, SavesAttachmentsUnderTheStampAndKeepsBothOfAClash) {
    struct Case {
        std::string data;
        std::string filename;
        std::string saved_as;
        std::string bytes;
    };
    const Case cases[] = {
        {"aGVsbG8=", "photo.jpg", "20250305_140709_photo.jpg", "hello"},
        {"aGk\n", "photo.jpg", "20250305_140709_photo-1.jpg", "hi"},  // same name, same second
        {"aGk", "photo.jpg", "20250305_140709_photo-2.jpg", "hi"},
        {"", "../../evil.txt", "20250305_140709_____evil.txt", ""},
        {"eA==", "noext", "20250305_140709_noext", "x"},
        {"eQ==", "noext", "20250305_140709_noext-1", "y"},
    };
    for (const auto& c : cases) {
        auto path = save_media_to_workspace(c.data, c.filename, march_fifth());
        ASSERT_TRUE(path) << c.filename << ": " << path.error();
        EXPECT_EQ(*path, (from_app() / c.saved_as).string());
        EXPECT_EQ(testing::slurp(*path), c.bytes) << c.saved_as;
        EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(fs::is_directory(ws() / "from-ai"));
    EXPECT_EQ(testing::slurp(from_app() / "20250305_140709_photo.jpg"), "hello") << "the first save is kept";
}

// A phone's file keeps its time stamp, the start of its name and its extension, whatever
// the name it came with: the stored name fits the file system (255 bytes), cut between two
// characters, without control characters or bidirectional overrides. Each file is written
// and reads back.
TEST_F(TaskWorkspace, LongAndStrangeNamesAreSavedUnderAFittingName) {
    auto times = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string wen = "\xe6\x96\x87";          // 文, 3 bytes
    const std::string grin = "\xf0\x9f\x98\x80";    // 😀, 4 bytes
    const std::string stamp = "20250305_140709_";  // 16 bytes
    struct Case {
        std::string filename;
        std::string saved_as;
    };
    const Case cases[] = {
        // 16 + 237 + 4 bytes: the stem gives up one character.
        {times(wen, 79) + ".jpg", stamp + times(wen, 78) + ".jpg"},
        {times(wen, 79) + ".jpg", stamp + times(wen, 77) + "-1.jpg"},  // the same name again: room for "-1"
        {times(grin, 60) + ".png", stamp + times(grin, 58) + ".png"},
        {times("r", 300) + ".docx", stamp + times("r", 234) + ".docx"},
        {"invoice\xe2\x80\xae" "fdp.exe", stamp + "invoicefdp.exe"},
        {"\xe2\x81\xa6" "a\tb\r\n\x1b.txt\xe2\x81\xa9", stamp + "ab.txt"},
        {".pdf", stamp + ".pdf"},
        {"." + times("x", 300), stamp + "." + times("x", 238)},
        {"\xe2\x80\xae\x01\x7f", stamp},
    };
    for (const auto& c : cases) {
        const std::string bytes = "bytes of " + c.saved_as.substr(stamp.size(), 8);
        auto path = save_media_to_workspace(encode_base64(bytes), c.filename, march_fifth());
        ASSERT_TRUE(path) << c.filename.substr(0, 40) << ": " << path.error();
        EXPECT_EQ(*path, (from_app() / c.saved_as).string());
        EXPECT_LE(fs::path(*path).filename().string().size(), 255u);
        EXPECT_EQ(testing::slurp(*path), bytes) << c.saved_as;
    }
}

TEST_F(TaskWorkspace, AttachmentNeverWritesThroughALinkAndABadTextWritesNothing) {
    testing::write_text(outside() / "target.txt", "keep");
    fs::create_directories(from_app());
    fs::create_symlink(outside() / "target.txt", from_app() / "20250305_140709_a.txt");
    auto path = save_media_to_workspace("bmV3", "a.txt", march_fifth());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (from_app() / "20250305_140709_a-1.txt").string());
    EXPECT_EQ(testing::slurp(outside() / "target.txt"), "keep");

    for (const std::string bad : {"-_-_", "aGVs bG8=", "aGVsbG9"}) {
        auto refused = save_media_to_workspace(bad, "b.txt", march_fifth());
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().starts_with("Base64 decode failed: ")) << refused.error();
    }
    EXPECT_FALSE(fs::exists(from_app() / "20250305_140709_b.txt"));
}

TEST_F(TaskWorkspace, TaskFoldersKeepUnicodeLettersDigitsDashAndUnderscore) {
    struct Case {
        std::string task_id;
        std::string folder;  // empty: refused
    };
    const Case cases[] = {
        {"20250305140709", "task-20250305140709"},
        {"\xe4\xbb\xbb\xe5\x8a\xa1-1", "task-\xe4\xbb\xbb\xe5\x8a\xa1-1"},  // 任务-1
        {"\xd9\xa3\xd9\xa4", "task-\xd9\xa3\xd9\xa4"},                      // Arabic-Indic ٣٤
        {"a/../b", "task-ab"},
        {std::string(300, 'a'), "task-" + std::string(250, 'a')},  // cut to a file name's 255 bytes
        {"--__", "task---__"},
        {"caf\xc3\xa9 \xe2\x85\xa2!", "task-caf\xc3\xa9\xe2\x85\xa2"},      // é and the numeral Ⅲ stay
        {"!!!", ""},
        {" ./\\", ""},
    };
    for (const auto& c : cases) {
        auto path = create_task_workspace(c.task_id);
        if (c.folder.empty()) {
            EXPECT_EQ(path.error(), "Invalid task_id: must contain at least one alphanumeric character") << c.task_id;
            continue;
        }
        ASSERT_TRUE(path) << c.task_id << ": " << path.error();
        EXPECT_EQ(*path, (ws() / "from-ai" / c.folder).string());
        EXPECT_TRUE(fs::is_directory(*path));
        EXPECT_TRUE(create_task_workspace(c.task_id)) << "an existing folder is no error";
    }
}

TEST_F(TaskWorkspace, ProgressFileIsReadAsItIsAndNothingIsCreatedWithoutIt) {
    auto none = read_task_progress();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(ws())) << "nothing created";

    testing::write_text(ws() / "_task.md", "# Step 2 of 3\n");
    auto text = read_task_progress();
    ASSERT_TRUE(text && *text) << "the progress file is there";
    EXPECT_EQ(**text, "# Step 2 of 3\n");
    EXPECT_TRUE(fs::exists(ws() / "_task.md")) << "left for the agent";

    testing::write_text(ws() / "_task.md", "bad \xff byte");
    EXPECT_EQ(read_task_progress().error(), "Failed to read _task.md: the file is not valid UTF-8 text");
}

// The panel's own folders and the progress file are reached by a walk from the root that
// never follows a link: one anywhere on the way is refused, whether it leads out of the
// workspace or back in, and nothing outside changes.
TEST_F(TaskWorkspace, ALinkOnThePathIsRefusedNotFollowed) {
    // The command's error, or "ok: <answer>".
    auto progress = [] {
        auto text = read_task_progress();
        return text ? "ok: " + text->value_or("null") : text.error();
    };
    auto media = [&] {
        auto path = save_media_to_workspace("bmV3", "a.txt", march_fifth());
        return path ? "ok: " + *path : path.error();
    };
    auto task = [] {
        auto path = create_task_workspace("7");
        return path ? "ok: " + *path : path.error();
    };
    struct Case {
        const char* link;    // below the workspace
        fs::path target;
        std::function<std::string()> run;
        std::string answer;
    };
    const Case cases[] = {
        {"_task.md", outside() / "secret.txt", progress, "Failed to read _task.md: _task.md is a symbolic link"},
        {"_task.md", ws() / "a.txt", progress, "Failed to read _task.md: _task.md is a symbolic link"},
        {"from-app", outside(), media, "Failed to create from-app directory: from-app is a symbolic link"},
        {"from-app", outside() / "not-there", media, "Failed to create from-app directory: from-app is a symbolic link"},
        {"from-ai", outside(), media, "Failed to create from-ai directory: from-ai is a symbolic link"},
        {"from-ai", outside(), task, "Failed to create task workspace: from-ai is a symbolic link"},
        {"from-ai/task-7", outside(), task, "Failed to create task workspace: task-7 is a symbolic link"},
        {"from-ai/task-7", ws() / "sub", task, "Failed to create task workspace: task-7 is a symbolic link"},
    };
    lay_out();
    for (const auto& c : cases) {
        for (const char* name : {"from-app", "from-ai", "_task.md"}) fs::remove_all(ws() / name);
        const fs::path link = ws() / c.link;
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.target, link);
        const auto before = everything_outside();
        EXPECT_EQ(c.run(), c.answer) << c.link << " -> " << c.target;
        EXPECT_EQ(everything_outside(), before) << c.link << " -> " << c.target;
        EXPECT_TRUE(fs::is_symlink(link)) << "left as it was";
        fs::remove(link);
    }
    EXPECT_EQ(testing::slurp(ws() / "a.txt"), "A");

    // Without the links the same calls work.
    fs::create_directories(ws() / "from-ai");
    testing::write_text(ws() / "_task.md", "step 2");
    EXPECT_EQ(progress(), "ok: step 2");
    EXPECT_EQ(media(), "ok: " + (from_app() / "20250305_140709_a.txt").string());
    EXPECT_EQ(task(), "ok: " + (ws() / "from-ai" / "task-7").string());
}

}  // namespace
}  // namespace kestrun::workspace
