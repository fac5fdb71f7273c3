// write_workspace_text_file: the only workspace command that changes files.
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/containment.h"
#include "platform/files.h"
#include "workspace/workspace_files.h"
#include "workspace/workspace_root.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;

Status resolve_failed(const std::error_code& ec) {
    return fail(fmt::format("Failed to resolve parent directory: {}", ec.message()));
}

// Decides, before anything is created, whether `folder` would lie inside the root: its
// nearest existing ancestor, canonical, with the missing components appended.
Status check_future_folder(const fs::path& root, const fs::path& folder) {
    fs::path existing = folder;
    std::vector<fs::path> missing;
    std::error_code ec;
    while (!existing.empty() && !fs::exists(existing, ec)) {
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    auto base = platform::canonical_path(existing.empty() ? fs::path(".") : existing);
    if (!base) return resolve_failed(base.error());
    fs::path future = *base;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == "." || *it == "..") return fail(kOutsideWorkspace);
        future /= *it;
    }
    if (!platform::lies_within(root, future)) return fail(kOutsideWorkspace);
    return {};
}

// Writes the file `name` in the canonical folder, opened relative to it and never
// through a link in the name's place; a file that has other names too (a hard link to a
// file elsewhere) is replaced rather than written through.
Status write_in_folder(const fs::path& folder, const std::string& name, std::string_view content) {
    auto write_failed = [](const std::error_code& ec) { return fail(fmt::format("Failed to write file: {}", ec.message())); };
    if (name.empty() || name == "." || name == "..") return write_failed(std::make_error_code(std::errc::is_a_directory));
    auto dir = platform::Directory::open(folder);
    if (!dir) return write_failed(dir.error());
    if (dir->kind_of(name) == platform::FileKind::Link) return fail(kOutsideWorkspace);
    auto file = dir->rewrite_file(name, platform::kReadableFile);
    if (!file) {
        // A link put there since the look: refused the same way.
        if (file.error() == std::errc::too_many_symbolic_link_levels) return fail(kOutsideWorkspace);
        return write_failed(file.error());
    }
    if (auto written = file->write(content); !written) return write_failed(written.error());
    if (auto finished = file->finish(); !finished) return write_failed(finished.error());
    return {};
}

}  // namespace

Status write_workspace_text_file(const std::string& file_path, std::string_view content) {
    auto root_dir = workspace_dir();
    if (!root_dir) return fail(fmt::format("Failed to create workspace root: {}", root_dir.error()));
    std::error_code ec;
    fs::create_directories(*root_dir, ec);
    if (ec) return fail(fmt::format("Failed to create workspace root: {}", ec.message()));
    const fs::path root = TRY(canonical_workspace_root());

    const fs::path path(file_path);
    if (platform::holds_nul(path)) return resolve_failed(std::make_error_code(std::errc::invalid_argument));
    if (path.empty() || (path.has_root_path() && path.relative_path().empty()))
        return fail("Invalid file path: no parent directory");
    const fs::path folder = path.parent_path();
    if (folder.empty()) return resolve_failed(std::make_error_code(std::errc::no_such_file_or_directory));
    TRY(check_future_folder(root, folder));

    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Failed to create parent directories: {}", ec.message()));
    auto canonical_folder = platform::canonical_path(folder);
    if (!canonical_folder) return resolve_failed(canonical_folder.error());
    if (!platform::lies_within(root, *canonical_folder)) return fail(kOutsideWorkspace);

    TRY(write_in_folder(*canonical_folder, path.filename().string(), content));
    workspace_log(fmt::format("[Workspace] Wrote text file: {} ({} bytes)", file_path, content.size()));
    return {};
}

}  // namespace kestrun::workspace
