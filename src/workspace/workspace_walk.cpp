#include "workspace/workspace_walk.h"

#include <fmt/format.h>

namespace kestrun::workspace {

namespace {

namespace fs = std::filesystem;

bool single_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The folder `name` in `parent`, made first when missing and asked for; never a link.
Result<platform::Directory> step_into(const platform::Directory& parent, const std::string& name,
                                      MissingFolders missing) {
    if (!single_name(name)) return fail(std::make_error_code(std::errc::invalid_argument).message());
    auto kind = parent.kind_of(name);
    if (!kind && missing == MissingFolders::Create) {
        // Another maker may come first: an existing entry is then looked at like any other.
        if (auto made = parent.make_folder(name, fs::perms::all); !made && made.error() != std::errc::file_exists)
            return fail(made.error().message());
        kind = parent.kind_of(name);
    }
    if (kind == platform::FileKind::Link) return fail(link_refusal(name));
    auto opened = parent.open_folder(name);
    if (!opened) {
        // Swapped for a link since the look: refused the same way.
        if (opened.error() == std::errc::too_many_symbolic_link_levels) return fail(link_refusal(name));
        return fail(opened.error().message());
    }
    return std::move(*opened);
}

}  // namespace

std::string link_refusal(const std::string& name) { return fmt::format("{} is a symbolic link", name); }

Result<platform::Directory> open_workspace_folder(const fs::path& root, const std::vector<std::string>& folders,
                                                  MissingFolders missing) {
    if (missing == MissingFolders::Create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return fail(ec.message());
    }
    auto current = platform::Directory::open(root);
    if (!current) return fail(current.error().message());
    for (const auto& name : folders) {
        auto next = step_into(*current, name, missing);
        if (!next) return std::unexpected(next.error());
        *current = std::move(*next);
    }
    return std::move(*current);
}

}  // namespace kestrun::workspace
