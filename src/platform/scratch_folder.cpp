/*
 * Both factories end in one holder of a folder path, and an empty path_ marks a holder with
 * nothing left to delete.
 */
#include "platform/scratch_folder.h"

#include <utility>

#include "platform/paths.h"

namespace kestrun::platform {

Result<ScratchFolder> ScratchFolder::make(std::string_view prefix) {
    auto made = make_in(TRY(user_temp_dir()), prefix);
    if (!made) return fail(made.error().message());
    return std::move(*made);
}

IoResult<ScratchFolder> ScratchFolder::make_in(const std::filesystem::path& parent, std::string_view prefix) {
    auto made = make_unique_folder(parent, prefix);
    if (!made) return std::unexpected(made.error());
    return ScratchFolder(std::move(*made));
}

// The source is emptied explicitly because a moved-from path has an unspecified value, and its
// destructor could otherwise delete the folder now held here.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder::~ScratchFolder() { remove(); }

void ScratchFolder::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // Emptying path_ first makes a later call, such as the destructor's, do nothing.
    std::filesystem::remove_all(std::exchange(path_, {}), ec);
}

}  // namespace kestrun::platform
