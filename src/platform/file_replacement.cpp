// The parts of file replacement that every system shares.
#include "platform/files.h"
#include "platform/process_id.h"
#include "platform/replacement_names.h"

namespace kestrun::platform {

namespace {

// Removes the regular files in `folder` whose names give a writer's id (`writer_of`) when
// that writer no longer runs.
template <class WriterOf>
int remove_stale_in(const fs::path& folder, const WriterOf& writer_of) {
    const ProcessId self = current_process_id();
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto entry = it->path().filename().string();
        const auto writer = writer_of(entry);
        if (!writer || *writer == self || process_exists(*writer)) continue;
        // Only a file: the name is ours, but a folder or a link there is not our leftover.
        if (auto info = link_info(it->path()); !info || info->kind != FileKind::Regular) continue;
        if (remove_file(it->path())) ++removed;
    }
    return removed;
}

}  // namespace

int remove_stale_replacements(const fs::path& path) {
    const auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto prefix = replacement_names::temporary_prefix(path.filename().string());
    return remove_stale_in(folder, [&](std::string_view entry) { return replacement_names::writer_of(entry, prefix); });
}

int remove_stale_replacements_in(const fs::path& folder) {
    return remove_stale_in(folder, [](std::string_view entry) { return replacement_names::writer_of_any(entry); });
}

IoStatus write_file_atomically(const fs::path& path, std::string_view bytes, fs::perms perms) {
    auto replacement = TRY(FileReplacement::begin(path, perms));
    TRY(replacement.write(bytes));
    return replacement.commit();
}

}  // namespace kestrun::platform
