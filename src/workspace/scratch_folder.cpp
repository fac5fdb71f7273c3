/*
 * Makes a uniquely named folder under the user's temporary folder and deletes the whole tree when
 * the object that holds its path is destroyed.
 */
#include "workspace/scratch_folder.h"

#include <utility>

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrun::workspace {

Result<ScratchFolder> ScratchFolder::make(std::string_view prefix) {
    auto temp = TRY(platform::user_temp_dir());
    auto made = platform::make_unique_folder(temp, prefix);
    if (!made) return fail(made.error().message());
    return ScratchFolder(std::move(*made));
}

// The source is left with an empty path, which its destructor takes as nothing to remove, so the
// folder is not deleted while the new holder still uses it.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrun::workspace
