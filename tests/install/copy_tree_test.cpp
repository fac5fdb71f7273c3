/*
 * Tests the copying layer by itself: copy_dir_recursive for whole trees and copy_file_retrying for
 * single files. Trees are built in a scratch folder and compared after the copy, with symbolic
 * links placed in both source and target. ScriptedCopy takes the place of the real copy and wait
 * steps, so retries can be counted and their delays checked without spending the time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "install/copy_tree.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

// A copy seam that reports chosen errors for the first attempts on a file, and records
// the waits instead of sleeping.
struct ScriptedCopy {
    // Each error is used up by one attempt. Once the list for a name is empty, or if it has none,
    // the file is really copied.
    std::map<std::string, std::vector<std::errc>> failures;  // by file name, in attempt order
    std::vector<long> waits;
    // Counts every attempt, failed ones included, so it comes to one more than the number of waits
    // when retries run out.
    int calls = 0;

    // The lambdas keep a pointer to this object, so it must outlive the seams it hands out.
    CopySeams seams() {
        return {[this](const fs::path& from, const fs::path& to) -> std::error_code {
                    ++calls;
                    // Looking up an unlisted name creates an empty list, which simply leads to a
                    // normal copy. The key is the bare file name, so files of the same name in
                    // different folders share one list.
                    auto& queue = failures[from.filename().string()];
                    if (!queue.empty()) {
                        auto error = queue.front();
                        queue.erase(queue.begin());
                        return std::make_error_code(error);
                    }
                    return copy_regular_file(from, to);
                },
                [this](std::chrono::seconds wait, std::stop_token) {
                    waits.push_back(static_cast<long>(wait.count()));
                    return true;
                }};
    }
};

class CopyTree : public testing::ScratchEnv {};

// Copies over an existing target: files of the same name are replaced, files unknown to the source
// stay, and links of both kinds are left out with a notice.
TEST_F(CopyTree, CopiesTheTreeOverTheTargetAndSkipsLinks) {
    const auto src = root / "src";
    write_text(src / "a.txt", "new a");
    write_text(src / "sub/deep/b.txt", "b");
    write_text(src / "run.sh", "#!/bin/sh\n");
    // Mode 0700 differs from what a newly created file usually gets, so the check on the target
    // shows that permissions are carried over.
    fs::permissions(src / "run.sh", fs::perms::owner_all, fs::perm_options::replace);
    write_text(root / "outside/secret.txt", "secret");
    fs::create_symlink(root / "outside/secret.txt", src / "file-link");
    fs::create_directory_symlink(root / "outside", src / "dir-link");
    const auto dst = root / "dst";
    write_text(dst / "a.txt", "old a");
    write_text(dst / "stale.txt", "stays");

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(copy_dir_recursive(src, dst).has_value());
    const auto notices = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(slurp(dst / "a.txt"), "new a");
    EXPECT_EQ(slurp(dst / "sub/deep/b.txt"), "b");
    EXPECT_EQ(slurp(dst / "stale.txt"), "stays");
    // Asks about the entry itself, so even a copied link with a missing target would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "file-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dir-link")));
    EXPECT_NE(notices.find("[copy_dir_recursive] Skipping symlink entry: " + (src / "file-link").string()), std::string::npos);
    EXPECT_NE(notices.find("[copy_dir_recursive] Skipping symlink entry: " + (src / "dir-link").string()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dst / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link as the source itself is not followed either.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(copy_dir_recursive(src / "dir-link", root / "dst2").has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Skipping symlink/junction: "), std::string::npos);
    // A link given as the source counts as success with nothing to do, and the target folder is
    // not created.
    EXPECT_FALSE(fs::exists(root / "dst2"));
}

// If the copy opened the existing target name for writing, the text would land in victim.txt. The
// link must instead be replaced by a regular file.
TEST_F(CopyTree, NeverWritesThroughALinkInTheTarget) {
    write_text(root / "src/a.txt", "package");
    write_text(root / "victim.txt", "untouched");
    fs::create_directories(root / "dst");
    fs::create_symlink(root / "victim.txt", root / "dst/a.txt");
    ASSERT_TRUE(copy_dir_recursive(root / "src", root / "dst").has_value());
    EXPECT_EQ(slurp(root / "victim.txt"), "untouched");
    EXPECT_FALSE(fs::is_symlink(root / "dst/a.txt"));
    EXPECT_EQ(slurp(root / "dst/a.txt"), "package");
}

TEST_F(CopyTree, ErrorsOfTheTree) {
    EXPECT_EQ(copy_dir_recursive(root / "missing", root / "dst").error(), "Source does not exist: " + (root / "missing").string());

    write_text(root / "src/sub/a.txt", "a");
    // A regular file takes the name of a folder in the source, so creating dst/sub must fail and
    // the message must name that path.
    write_text(root / "dst/sub", "a file where the folder goes");
    EXPECT_EQ(copy_dir_recursive(root / "src", root / "dst").error(),
              "Failed to create dir " + (root / "dst/sub").string() + ": Not a directory");
}

// Two busy answers lead to waits of 1 and 2 seconds, then the third attempt copies the file. The
// notices are compared in full, so a third one would fail the test.
TEST_F(CopyTree, BusyFileIsRetriedWithGrowingWaits) {
    write_text(root / "src/index.js", "x");
    ScriptedCopy copy;
    copy.failures["index.js"] = {std::errc::text_file_busy, std::errc::text_file_busy};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(copy_file_retrying(root / "src/index.js", root / "index.js", copy.seams()).has_value());
    const auto notices = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(copy.waits, (std::vector<long>{1, 2}));
    EXPECT_EQ(slurp(root / "index.js"), "x");
    const auto src = (root / "src/index.js").string();
    EXPECT_EQ(notices, "[Bundled] File locked (attempt 1/5), retrying in 1s: " + src + "\n" +
                           "[Bundled] File locked (attempt 2/5), retrying in 2s: " + src + "\n");
}

TEST_F(CopyTree, RetriesEndAfterTheSixthAttemptAndOtherErrorsAreNotRetried) {
    write_text(root / "src/index.js", "x");
    ScriptedCopy busy;
    // Six errors cover the first attempt and all five retries. Their waits add up to 1+2+3+4+5 =
    // 15 seconds, which the seam records without sleeping.
    busy.failures["index.js"] = std::vector<std::errc>(6, std::errc::device_or_resource_busy);
    ::testing::internal::CaptureStderr();
    auto result = copy_file_retrying(root / "src/index.js", root / "index.js", busy.seams());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.error(), "Failed to copy " + (root / "src/index.js").string() + ": Device or resource busy");
    // There is no sixth wait: after the last attempt the error is returned straight away.
    EXPECT_EQ(busy.waits, (std::vector<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(busy.calls, 6);

    ScriptedCopy denied;
    denied.failures["index.js"] = {std::errc::permission_denied};
    EXPECT_EQ(copy_file_retrying(root / "src/index.js", root / "index.js", denied.seams()).error(),
              "Failed to copy " + (root / "src/index.js").string() + ": Permission denied");
    // A refused permission is not expected to pass with time, so it is reported after a single
    // call and without any delay.
    EXPECT_TRUE(denied.waits.empty());
    EXPECT_EQ(denied.calls, 1);
}

// An error on one file comes out of the tree copy with the same wording that copy_file_retrying
// uses, naming the source file.
TEST_F(CopyTree, TheFirstFailureEndsTheCopy) {
    write_text(root / "src/a.txt", "a");
    ScriptedCopy copy;
    copy.failures["a.txt"] = {std::errc::permission_denied};
    EXPECT_EQ(copy_dir_recursive(root / "src", root / "dst", copy.seams()).error(),
              "Failed to copy " + (root / "src/a.txt").string() + ": Permission denied");
}

}  // namespace
}  // namespace kestrun::install
