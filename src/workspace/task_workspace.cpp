/*
 * Saves attachments, makes task folders and reads the progress file, all inside the user's
 * workspace. Each operation resolves the workspace first, then opens the folder it needs and works
 * through that open folder rather than by a full path. Names that come from outside are reduced to
 * a single file name before use, and the path text handed back is built from the name really used.
 * Errors carry a prefix that tells which operation failed.
 */
#include "workspace/task_workspace.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "platform/calendar_time.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "platform/text.h"
#include "workspace/attachments.h"
#include "workspace/workspace_read.h"
#include "workspace/workspace_root.h"
#include "workspace/workspace_walk.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;

// How many "-<n>" names an attachment may try before giving up.
constexpr int kMaxNameClashes = 10000;

std::string local_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm local = platform::local_calendar_time(t);
    // The stamp takes 15 characters, as in "20300102_030405", plus the closing zero, so it fits
    // with room to spare.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return stamp;
}

// The name to try the n-th time: the stamped name, then "<stem>-<n><.ext>", each made a
// file name that fits.
std::string attempt_name(const std::string& name, int n) {
    return platform::file_name_from_outside(name, n == 0 ? std::string() : fmt::format("-{}", n));
}

// Creates a new file in the open folder under the name made of `name` or the first free
// variant of it.
Result<std::string> write_new_file(const platform::Directory& dir, const std::string& name, std::string_view bytes) {
    auto write_failed = [](const std::error_code& ec) { return fail(fmt::format("Failed to write file: {}", ec.message())); };
    // The bound is inclusive: the plain name is tried first, then the suffixes 1 to 10000, after
    // which the save fails with the system's "file exists" text.
    for (int n = 0; n <= kMaxNameClashes; ++n) {
        const std::string candidate = attempt_name(name, n);
        // Exclusive creation tests for the name and takes it in one step, so two saves in the same
        // second with the same file name get different names instead of one overwriting the other.
        auto file = dir.create_file(candidate, platform::Creation::Exclusive, platform::kPrivateFile);
        // Only a name clash leads to another try; a full disk or a denied permission would fail
        // the same way under each name.
        if (!file && file.error() == std::errc::file_exists) continue;
        if (!file) return write_failed(file.error());
        if (auto written = file->write_all(bytes); !written) return write_failed(written.error());
        // Closing is checked too, because a write error can show up only then and the name must
        // not be reported as saved.
        if (auto closed = file->close(); !closed) return write_failed(closed.error());
        return candidate;
    }
    return write_failed(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::string sanitize_task_id(std::string_view task_id) {
    std::string out;
    for (size_t i = 0; i < task_id.size();) {
        // next_code_point moves i past the character, so start to i spans its original bytes and
        // letters outside ASCII are copied whole. Dots and slashes drop out: "../a b-1" becomes
        // "ab-1".
        const size_t start = i;
        const char32_t c = platform::next_code_point(task_id, i);
        if (c == '-' || c == '_' || platform::is_unicode_letter_or_digit(c)) out.append(task_id.substr(start, i - start));
    }
    return out;
}

Result<std::string> save_media_to_workspace(std::string_view data_base64, std::string_view filename,
                                            std::chrono::system_clock::time_point now) {
    auto workspace = workspace_dir();
    if (!workspace) return fail(fmt::format("Failed to create from-app directory: {}", workspace.error()));
    const fs::path root = *workspace;
    auto from_app = open_workspace_folder(root, {kFromApp}, MissingFolders::Create);
    if (!from_app) return fail(fmt::format("Failed to create from-app directory: {}", from_app.error()));
    // The handle is not needed here; the call makes sure the sibling folder exists as well, and a
    // failure ends the save before a file is written.
    if (auto from_ai = open_workspace_folder(root, {kFromAi}, MissingFolders::Create); !from_ai)
        return fail(fmt::format("Failed to create from-ai directory: {}", from_ai.error()));
    const std::string name = fmt::format("{}_{}", local_stamp(now), filename);
    // Decoded before a file is created, so bad data leaves no empty attachment behind, though the
    // two folders may already have been made.
    const std::string bytes = TRY(decode_attachment(data_base64));
    const std::string saved = TRY(write_new_file(*from_app, name, bytes));
    // Uses the name that was really taken, which can differ from the stamped one by a "-1" or a
    // shortening.
    const std::string path = path_text(from_app_dir(root) / saved);
    workspace_log(fmt::format("[Workspace] Saved media file: {} ({} bytes)", path, bytes.size()));
    return path;
}

Result<std::string> create_task_workspace(std::string_view task_id) {
    const std::string id = sanitize_task_id(task_id);
    // An id made up only of dropped characters, such as "../", would otherwise give the bare name
    // "task-" for each such task.
    if (id.empty()) return fail("Invalid task_id: must contain at least one alphanumeric character");
    auto workspace = workspace_dir();
    if (!workspace) return fail(fmt::format("Failed to create task workspace: {}", workspace.error()));
    const std::string name = platform::file_name_from_outside("task-" + id);
    if (auto made = open_workspace_folder(*workspace, {kFromAi, name}, MissingFolders::Create); !made)
        return fail(fmt::format("Failed to create task workspace: {}", made.error()));
    const std::string path = path_text(from_ai_dir(*workspace) / name);
    workspace_log(fmt::format("[Workspace] Created task directory: {}", path));
    return path;
}

// There are three outcomes: the text, an empty optional when the workspace or the file does not
// exist yet, and an error when something is there but cannot be used.
Result<std::optional<std::string>> read_task_progress() {
    auto failed = [](const std::string& reason) { return fail(fmt::format("Failed to read _task.md: {}", reason)); };
    auto workspace = workspace_dir();
    if (!workspace) return failed(workspace.error());
    std::error_code ec;
    // Only a clear "does not exist" counts as no progress. If the test itself fails, the open
    // below runs and reports the reason.
    if (!fs::exists(*workspace, ec) && !ec) return std::optional<std::string>();
    auto root = open_workspace_folder(*workspace, {}, MissingFolders::Fail);
    if (!root) return failed(root.error());
    const auto kind = root->kind_of(kProgressFile);
    if (!kind) return std::optional<std::string>();
    // A link is refused, since it could lead to a file outside the workspace.
    if (kind == platform::FileKind::Link) return failed(link_refusal(kProgressFile));
    auto file = root->open_file(kProgressFile);
    if (!file) {
        // The file may have been replaced by a link after its kind was read; the open then fails
        // with this error and gets the same message as above.
        if (file.error() == std::errc::too_many_symbolic_link_levels) return failed(link_refusal(kProgressFile));
        return failed(file.error().message());
    }
    auto text = read_capped(*file, workspace_max_bytes(), workspace_max_bytes());
    if (!text) return failed(text.error());
    // The lossy conversion changes the text only where bytes are invalid, so any difference means
    // the file is not UTF-8; it is refused rather than shown with replaced characters.
    if (platform::utf8_lossy(*text) != *text) return failed("the file is not valid UTF-8 text");
    return std::optional<std::string>(std::move(*text));
}

}  // namespace kestrun::workspace
