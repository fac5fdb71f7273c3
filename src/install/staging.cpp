/*
 * Replaces installed folders by renaming, so that new contents appear under the final name only
 * once they are complete. A caller gets a folder from make_staging_folder, fills it, then hands it
 * to swap_into_place. The file names are the only record of progress: the sweep recognises by
 * prefix what an interrupted run left and either restores or deletes it.
 */
#include "install/staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace kestrun::install {

namespace {

// The installed folders that are replaced by a swap.
constexpr const char* kSwappedFolders[] = {"node", "drumvale"};

// Collects the matches before anything is deleted, so removal never disturbs a running directory
// iteration. An unreadable folder gives an empty list rather than an error.
std::vector<fs::path> entries_starting_with(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
}

// Looks at the entry itself, so a dangling link counts as present.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes a leftover without following a link that stands in its place.
void remove_leftover(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        (void)platform::remove_file(path);
        return;
    }
    fs::remove_all(path, ec);
}

}  // namespace

// The target must not end in a slash: /srv/node gives "node.staging-", but /srv/node/ has an empty
// filename and gives just ".staging-".
std::string staging_prefix(const fs::path& target) { return target.filename().string() + ".staging-"; }

std::string set_aside_prefix(const fs::path& target) { return target.filename().string() + ".old-"; }

Result<fs::path> make_staging_folder(const fs::path& target) {
    std::error_code ec;
    // On a first install the parent may not exist yet, and the unique folder is made inside it.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Failed to create staging dir: {}", ec.message()));
    auto made = platform::make_unique_folder(target.parent_path(), staging_prefix(target));
    if (!made) return fail(fmt::format("Failed to create staging dir: {}", platform::os_error_text(made.error().value())));
    // It becomes the installed folder: readable as a folder made the ordinary way would be.
    fs::permissions(*made,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    return *made;
}

Status swap_into_place(const fs::path& staging, const fs::path& target) {
    std::optional<fs::path> aside;
    if (exists_no_follow(target)) {
        // A unique name for the old folder: a fresh folder reserves it, the rename replaces it.
        auto reserved = platform::make_unique_folder(target.parent_path(), set_aside_prefix(target));
        if (!reserved) {
            return fail(fmt::format("Failed to replace {}: {}", target.filename().string(),
                                    platform::os_error_text(reserved.error().value())));
        }
        std::error_code ec;
        // A rename can replace a folder only while that folder is empty, so nothing may be put
        // into the reserved one.
        fs::rename(target, *reserved, ec);
        if (ec) {
            // The target has not moved, so only the empty reservation has to go.
            fs::remove(*reserved, ec);
            return fail(fmt::format("Failed to replace {}: {}", target.filename().string(), ec.message()));
        }
        aside = *reserved;
    }
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) {
        if (aside) {
            std::error_code back;
            // The outcome of putting the folder back is not reported; the message below gives the
            // error of the rename that failed first.
            fs::rename(*aside, target, back);
        }
        return fail(fmt::format("Failed to replace {}: {}", target.filename().string(), ec.message()));
    }
    // The old folder is deleted only after the new one is in place, since until then it is the
    // only copy to go back to.
    if (aside) remove_leftover(*aside);
    return {};
}

// Staging and download folders still in use match the same prefixes as abandoned ones, so running
// this beside an active install would delete its work.
void sweep_install_leftovers(const fs::path& install_root) {
    for (const char* name : kSwappedFolders) {
        const auto target = install_root / name;
        const auto aside = entries_starting_with(install_root, set_aside_prefix(target));
        // With node missing and node.old-Ab12Cd present, the old folder becomes node again. If
        // node exists, the swap either finished or never moved it, and the set-aside entry is only
        // a leftover.
        if (!exists_no_follow(target) && !aside.empty()) {
            // Interrupted between the two renames of a swap: the old folder goes back.
            std::error_code ec;
            fs::rename(aside.back(), target, ec);
        }
        // Must follow the restore above, because it deletes whatever still has a set-aside name.
        for (const auto& path : entries_starting_with(install_root, set_aside_prefix(target))) remove_leftover(path);
        for (const auto& path : entries_starting_with(install_root, staging_prefix(target))) remove_leftover(path);
    }
    for (const auto& path : entries_starting_with(install_root, kDownloadPrefix)) remove_leftover(path);
}

}  // namespace kestrun::install
