/*
 * Lists and reads files of the workspace and names their media types. Listing and reading start
 * alike: the root is resolved anew, the given path is made canonical, and only then is it checked
 * to lie inside the root, so links and ".." are already gone when the paths are compared. The walk
 * repeats that check below the start folder, because a link met there can lead out again. One
 * failure ends the whole listing; partial results are not answered.
 */
#include "workspace/workspace_files.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "platform/containment.h"
#include "platform/files.h"
#include "platform/text.h"
#include "workspace/workspace_read.h"
#include "workspace/workspace_root.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;

// The product's media types by extension.
constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"txt", "text/plain"},
    {"srt", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"zip", "application/zip"},
};

// Asked for regular files only, with the name as it stands in the folder: ".env" is left out,
// while ".cache/a.txt" and a link "notes.txt" to ".env" inside the root are listed.
bool listed_name(const std::string& name) { return !name.starts_with('.') && name != "_task.md"; }

// Walks one folder (given canonical) into `files`; `entered` holds the folders seen.
Status walk_folder(const fs::path& root, const fs::path& folder, std::set<fs::path>& entered,
                   std::vector<std::string>& files) {
    auto failed = [](const std::error_code& ec) { return fail(fmt::format("Failed to list directory: {}", ec.message())); };
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return failed(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const fs::file_status status = it->status(ec);  // follows a link
        if (ec) {
            // A link whose target is gone names nothing to list.
            if (ec == std::errc::no_such_file_or_directory) { ec.clear(); continue; }
            return failed(ec);
        }
        const bool link = it->is_symlink(ec);
        if (ec) return failed(ec);
        if (fs::is_directory(status)) {
            // The canonical path is what ends a loop: a link "a/loop" to "a" resolves to "a",
            // which is already in `entered`, and is skipped. A folder reached in two ways is
            // listed once, with the paths of its files built on the canonical folder.
            auto canonical = platform::canonical_path(path);
            if (!canonical) return failed(canonical.error());
            if (!platform::lies_within(root, *canonical) || !entered.insert(*canonical).second) continue;
            TRY(walk_folder(root, *canonical, entered, files));
        } else if (fs::is_regular_file(status) && listed_name(path.filename().string())) {
            // Only a link needs this check, since a plain file in a canonical folder inside the
            // root lies inside too. The path listed is the link's own, not its target's.
            if (link) {
                auto target = platform::canonical_path(path);
                if (!target) return failed(target.error());
                if (!platform::lies_within(root, *target)) continue;
            }
            files.push_back(path_text(path));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Without this check a listing cut short would pass for a complete one.
    if (ec) return failed(ec);
    return {};
}

}  // namespace

ordered_json to_json(WorkspaceFileData data) {
    ordered_json out;
    out["data_base64"] = std::move(data.data_base64);
    out["filename"] = std::move(data.filename);
    out["mime_type"] = std::move(data.mime_type);
    out["size"] = data.size;
    return out;
}

std::string mime_type_for(std::string_view file_name) {
    // "photo.JPG" gives "jpg" and so image/jpeg; "a.tar.gz" gives "gz", which is not in the table,
    // and gets the default. A leading dot counts too: ".png" is image/png.
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string extension = platform::to_lower(file_name.substr(dot + 1));
        for (const auto& [ext, type] : kMediaTypes)
            if (extension == ext) return std::string(type);
    }
    return "application/octet-stream";
}

Result<std::vector<std::string>> list_workspace_files(const std::string& dir_path) {
    const fs::path root = TRY(canonical_workspace_root());
    auto folder = platform::canonical_path(dir_path);
    if (!folder) return fail(fmt::format("Directory not found: {}", folder.error().message()));
    if (!platform::lies_within(root, *folder)) return fail(kOutsideWorkspace);
    // The start folder counts as entered, so a link back to it from below is not walked a second
    // time.
    std::set<fs::path> entered{*folder};
    std::vector<std::string> files;
    TRY(walk_folder(root, *folder, entered, files));
    std::sort(files.begin(), files.end());
    return files;
}

Result<WorkspaceFileData> read_workspace_file(const std::string& file_path) {
    const fs::path root = TRY(canonical_workspace_root());
    auto path = platform::canonical_path(file_path);
    if (!path) return fail(fmt::format("File not found or inaccessible: {}", path.error().message()));
    if (!platform::lies_within(root, *path)) return fail(kOutsideWorkspace);
    // A single file has the whole cap to itself, so the room left and the limit are the same
    // number.
    auto bytes = read_capped(*path, workspace_max_bytes(), workspace_max_bytes());
    if (!bytes) return fail(fmt::format("Failed to read file: {}", bytes.error()));
    // The name comes from the resolved path: a link "latest" to "report.pdf" is answered as
    // "report.pdf", with the media type of a PDF.
    const std::string name = path->filename().empty() ? "file" : path->filename().string();
    return WorkspaceFileData{encode_base64(*bytes), name, mime_type_for(name), bytes->size()};
}

}  // namespace kestrun::workspace
