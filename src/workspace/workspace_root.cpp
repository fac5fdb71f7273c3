/*
 * Works out where the workspace lies, in the form the containment checks need, and how large a
 * file may be. Nothing is kept between calls.
 */
#include "workspace/workspace_root.h"

#include <fmt/format.h>

#include "install/install_text.h"
#include "platform/containment.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "shell/settings.h"

namespace kestrun::workspace {

Result<fs::path> workspace_dir() {
    if (auto home = platform::home_dir()) return *home / ".drumvale" / "workspace";
    auto temp = TRY(platform::user_temp_dir());
    return temp / ".drumvale" / "workspace";
}

Result<fs::path> canonical_workspace_root() {
    auto root = workspace_dir();
    if (!root) return fail(fmt::format("Failed to resolve workspace root: {}", root.error()));
    // Files are compared by canonical path, so a root that is itself a link must be resolved too,
    // or its own files would seem to lie outside.
    auto canonical = platform::canonical_path(*root);
    if (!canonical) return fail(fmt::format("Failed to resolve workspace root: {}", canonical.error().message()));
    return *canonical;
}

uint64_t workspace_max_bytes() { return settings::number("WORKSPACE_MAX_BYTES", settings::IfZero::UseDefault); }

void workspace_log(std::string_view line) { install::stderr_line(line); }

}  // namespace kestrun::workspace
