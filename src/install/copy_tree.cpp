/*
 * Copies single files and whole trees, with the file copy and the wait supplied through CopySeams.
 * copy_dir_recursive walks a tree and gives its regular files to copy_file_retrying, which calls
 * the seam's copy, by default copy_regular_file, and waits between attempts while the file is
 * busy. The same seams go down through the recursion, so one stop token governs the whole walk.
 * The first error travels straight back up.
 */
#include "install/copy_tree.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "install/install_text.h"
#include "platform/files.h"
#include "platform/task_pool.h"
#include "shell/runners.h"

namespace kestrun::install {

namespace {

// Counts the first try too, so there are at most five waits: 1+2+3+4+5 = 15 seconds for one file.
constexpr int kAttempts = 6;

}  // namespace

std::error_code copy_regular_file(const fs::path& from, const fs::path& to) {
    auto in = platform::File::open_for_reading(from, platform::Links::Refuse);
    if (!in) return in.error();
    const auto info = in->info();
    if (!info) return info.error();
    // The kind is read from the opened file, not from the path, so it describes the very file that
    // is copied.
    if (info->kind != platform::FileKind::Regular) return std::make_error_code(std::errc::invalid_argument);
    // The mask keeps the set-user-id, set-group-id and sticky bits along with the nine rwx bits.
    const auto mode = info->permissions & fs::perms::all;

    auto out = platform::File::create(to, platform::Creation::Truncate, mode);
    if (!out && out.error() == std::errc::too_many_symbolic_link_levels) {
        // A link where the file goes: replace the link, never write through it.
        if (auto removed = platform::remove_file(to); !removed) return removed.error();
        out = platform::File::create(to, platform::Creation::Truncate, mode);
    }
    if (!out) return out.error();
    if (auto copied = in->copy_to(*out); !copied) return copied.error();
    // Needed although create was given the mode: the umask trims a new file's mode (0755 under
    // umask 027 becomes 0750), and a file that already existed keeps its old one.
    if (auto set = out->set_permissions(mode); !set) return set.error();
    return {};
}

CopySeams default_copy_seams() {
    // The third member, `stop`, stays empty; a caller that wants to cancel sets its own token.
    return {copy_regular_file, [](std::chrono::seconds wait, std::stop_token stop) {
                return platform::wait_unless_stopped(wait, stop);
            }};
}

bool is_busy_error(const std::error_code& error) {
    // Comparing with std::errc matches by meaning, so the system's own codes for these conditions
    // count as well.
    return error == std::errc::text_file_busy || error == std::errc::device_or_resource_busy;
}

Status copy_file_retrying(const fs::path& from, const fs::path& to, const CopySeams& seams) {
    for (int attempt = 1;; ++attempt) {
        const auto error = seams.copy_file(from, to);
        if (!error) return {};
        // A busy error on attempt 5 waits 5 seconds; on attempt 6 it falls through to the failure
        // below, as any other error does at once.
        if (is_busy_error(error) && attempt < kAttempts) {
            stderr_line(fmt::format("[Bundled] File locked (attempt {}/{}), retrying in {}s: {}", attempt,
                                    kAttempts - 1, attempt, from.string()));
            if (!seams.sleep(std::chrono::seconds(attempt), seams.stop)) return fail(std::string(kRunCancelled));
            continue;
        }
        return fail(fmt::format("Failed to copy {}: {}", from.string(), error.message()));
    }
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to, const CopySeams& seams) {
    std::error_code ec;
    // This follows links, so a starting link whose target is missing is an error, while one with
    // an existing target is skipped below.
    const auto status = fs::status(from, ec);
    if (ec) return fail("Source does not exist: " + from.string());
    const auto own = fs::symlink_status(from, ec);
    if (!ec && fs::is_symlink(own)) {
        stderr_line("[copy_dir_recursive] Skipping symlink/junction: " + from.string());
        return {};
    }
    if (!fs::is_directory(status)) {
        if (!fs::is_regular_file(status)) {
            stderr_line("[copy_dir_recursive] Skipping special file: " + from.string());
            return {};
        }
        fs::create_directories(to.parent_path(), ec);  // a failure shows in the copy
        return copy_file_retrying(from, to, seams);
    }

    fs::create_directories(to, ec);
    if (ec) return fail(fmt::format("Failed to create dir {}: {}", to.string(), ec.message()));
    fs::directory_iterator it(from, ec);
    if (ec) return fail(fmt::format("Failed to read dir {}: {}", from.string(), ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("Failed to read entry: " + ec.message());
        // Checked once per entry: a file copy already under way is finished first.
        if (seams.stop.stop_requested()) return fail(std::string(kRunCancelled));
        const auto& entry = *it;
        const fs::path source = entry.path();
        const fs::path target = to / source.filename();
        // Does not follow links: a link to a folder is seen as a link, so the walk can neither
        // leave the tree nor run in a circle.
        const auto kind = entry.symlink_status(ec);
        if (ec) return fail("Failed to read entry: " + ec.message());
        if (fs::is_symlink(kind)) {
            stderr_line("[copy_dir_recursive] Skipping symlink entry: " + source.string());
            continue;
        }
        if (fs::is_directory(kind)) {
            TRY(copy_dir_recursive(source, target, seams));
        } else if (fs::is_regular_file(kind)) {
            TRY(copy_file_retrying(source, target, seams));
        } else {
            stderr_line("[copy_dir_recursive] Skipping special file entry: " + source.string());
        }
    }
    // A failed increment makes the iterator equal to the end and so leaves the loop; without this
    // check a partly read folder would pass as fully copied.
    if (ec) return fail("Failed to read entry: " + ec.message());
    return {};
}

}  // namespace kestrun::install
