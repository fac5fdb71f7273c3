/*
 * Carries out the page's existence test, folder creation, and text reads and writes on a path
 * split into the scope's root and `below`, the part under it. The folders of `below` are walked by
 * open_below from a newly opened root, and the last name is then used only relative to the folder
 * that walk returns. An empty `below` means the root itself, which each public function handles
 * apart. Helpers pass error codes up; the public functions word them with the canonical path.
 */
#include "host/file_scope.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/files.h"

namespace kestrun::host {

namespace {

namespace fs = std::filesystem;

// Folders made for the page: the modes a plain mkdir would give them.
constexpr fs::perms kPageFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

std::string open_error(const fs::path& path, const std::error_code& error) {
    return fmt::format("failed to open file at path: {} with error: {}", path.string(), error.message());
}

// Makes the folder `name` in `folder`; one that is there already is fine.
platform::IoStatus make_folder(const platform::Directory& folder, const std::string& name) {
    // Creating first and looking afterwards leaves no gap in which another process could make the
    // folder and cause a false failure. If the name is taken by anything but a directory, the
    // file_exists error stands.
    auto made = folder.make_folder(name, kPageFolder);
    if (made || made.error() != std::errc::file_exists) return made;
    if (folder.kind_of(name) == platform::FileKind::Directory) return {};
    return made;
}

// The folder `folders` below the scope's root, reached without following any link; with
// `create`, missing folders on the way are made.
platform::IoResult<platform::Directory> open_below(const ScopedPath& path, const fs::path& folders, bool create) {
    auto current = platform::Directory::open(path.root);
    if (!current) return current;
    // For `below` = "a/b/c.txt" the callers pass "a/b": the root is opened, then "a" from it, then
    // "b" from "a". An empty `folders` runs no step and yields the root. ".." is refused because
    // it would climb back up, possibly above the root.
    for (const auto& part : folders) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::unexpected(std::make_error_code(std::errc::permission_denied));
        auto next = current->open_folder(name);
        if (!next && create && next.error() == std::errc::no_such_file_or_directory) {
            if (auto made = make_folder(*current, name); !made) return std::unexpected(made.error());
            // Opened again by name, since make_folder returns only a status and also succeeds when
            // the folder appeared meanwhile.
            next = current->open_folder(name);
        }
        if (!next) return next;
        current = std::move(next);
    }
    return current;
}

}  // namespace

bool exists_in_scope(const ScopedPath& path) {
    if (path.below.empty()) return platform::link_info(path.root).has_value();
    auto folder = open_below(path, path.below.parent_path(), false);
    // Every failure on the way reads as false, so a caller cannot tell a missing file from a
    // folder that could not be opened.
    return folder && folder->kind_of(path.below.filename().string()).has_value();
}

Status make_folder_in_scope(const ScopedPath& path, bool recursive) {
    auto failed = [&](const std::error_code& error) {
        return fail(fmt::format("failed to create directory at path: {} with error: {}", path.canonical.string(),
                                error.message()));
    };
    if (path.below.empty()) {
        // The scope's root itself, made as the page asks (its parents lie outside the scope).
        std::error_code error;
        if (recursive) fs::create_directories(path.root, error);
        else fs::create_directory(path.root, error);
        // The error code decides, not the return value, which is also false when the folder
        // already exists.
        if (error) return failed(error);
        return {};
    }
    // open_below never makes the root, so it has to exist before the walk.
    if (recursive) {
        std::error_code error;
        fs::create_directories(path.root, error);
        if (error) return failed(error);
    }
    auto parent = open_below(path, path.below.parent_path(), recursive);
    if (!parent) return failed(parent.error());
    // With "a/b" and `recursive`, the walk makes "a" and this makes "b"; without it, a missing "a"
    // has already failed above.
    if (auto made = make_folder(*parent, path.below.filename().string()); !made) return failed(made.error());
    return {};
}

Result<std::string> read_text_in_scope(const ScopedPath& path) {
    auto folder = open_below(path, path.below.parent_path(), false);
    if (!folder) return fail(open_error(path.canonical, folder.error()));
    // The root is a folder, so reading it as text gives is_a_directory.
    auto file = path.below.empty() ? platform::IoResult<platform::File>(std::unexpected(
                                         std::make_error_code(std::errc::is_a_directory)))
                                   : folder->open_file(path.below.filename().string());
    if (!file) return fail(open_error(path.canonical, file.error()));
    auto text = file->read_to_end();
    if (!text) {
        return fail(fmt::format("failed to read file at path: {} with error: {}", path.canonical.string(),
                                text.error().message()));
    }
    return std::move(*text);
}

Status write_text_in_scope(const ScopedPath& path, const std::string& contents) {
    if (path.below.empty()) return fail(open_error(path.canonical, std::make_error_code(std::errc::is_a_directory)));
    auto folder = open_below(path, path.below.parent_path(), false);
    if (!folder) return fail(open_error(path.canonical, folder.error()));
    auto file = folder->rewrite_file(path.below.filename().string(), platform::kPrivateFile);
    if (!file) return fail(open_error(path.canonical, file.error()));
    auto written = file->write(contents);
    // finish runs only after a full write, and its failure counts as a failed write.
    if (written) written = file->finish();
    if (!written) {
        return fail(fmt::format("failed to write file at path: {} with error: {}", path.canonical.string(),
                                written.error().message()));
    }
    return {};
}

}  // namespace kestrun::host
