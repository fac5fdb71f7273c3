// The archive facility's unpacking into a folder (archive_file.h): folders and regular
// files only, each entry's way walked down from the folder without following a link.
#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/archive_file.h"
#include "platform/files.h"

namespace kestrun::platform {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kUnpackedFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;  // 0755

std::unexpected<UnpackFailure> unpack_failed(UnpackStep step, std::string name, std::string text, std::error_code error = {}) {
    return std::unexpected(UnpackFailure{step, std::move(name), std::move(text), error});
}

// Enters the folder of the first `depth` components into `below` (left empty for depth 0:
// `top` itself), each made when missing and entered without following a link.
IoStatus walk_down(const Directory& top, const std::vector<std::string>& parts, size_t depth,
                   std::optional<Directory>& below) {
    // For "a/b/c.txt" with depth 2, "a" is made and opened in the top folder, then "b" is made and
    // opened in "a"; the file itself is left to the caller.
    for (size_t i = 0; i < depth; ++i) {
        const Directory& here = below ? *below : top;
        // A name that already exists is no failure yet: archives often list a folder again or
        // after its files. Whether it can be entered is decided by open_folder next.
        if (auto made = here.make_folder(parts[i], kUnpackedFolder); !made && made.error() != std::errc::file_exists) {
            return std::unexpected(made.error());
        }
        auto next = here.open_folder(parts[i]);
        if (!next) return std::unexpected(next.error());
        // Replaces the folder that `here` refers to, so `here` must not be used past this line;
        // the next round binds it again.
        below = std::move(*next);
    }
    return {};
}

// Reads the data of the entry whose header next() returned last, so it has to run before the
// reader moves on.
std::expected<void, UnpackFailure> unpack_file(ArchiveReader& reader, const Directory& folder,
                                               const std::string& file, const std::string& name, fs::perms mode) {
    // Truncating is what makes the later of two entries with the same name win.
    auto out = folder.create_file(file, Creation::Truncate, mode);
    if (!out) return unpack_failed(UnpackStep::Create, name, {}, out.error());
    for (;;) {
        auto piece = reader.read();
        if (!piece) return unpack_failed(UnpackStep::Data, name, piece.error());
        if (piece->empty()) break;
        // The piece lies in the reader's own buffer and has to be written out before the next read
        // overwrites it.
        if (auto written = out->write_all(*piece); !written) return unpack_failed(UnpackStep::Data, name, {}, written.error());
    }
    // The mode as asked: the umask must not take a program's execute bits.
    (void)out->set_permissions(mode);
    return {};
}

}  // namespace

std::expected<void, UnpackFailure> unpack_archive(const fs::path& archive, const fs::path& folder,
                                                  ArchiveInput input, const UnpackRules& rules) {
    auto reader = ArchiveReader::open_file(archive, input);
    if (!reader) return unpack_failed(UnpackStep::Open, {}, reader.error());
    std::error_code ignored;
    // The error can be ignored because opening the folder right after reports a folder that is not
    // there.
    fs::create_directories(folder, ignored);
    auto top = Directory::open(folder);
    if (!top) return unpack_failed(UnpackStep::Create, folder.string(), {}, top.error());
    for (;;) {
        auto next = reader->next();
        if (!next) return unpack_failed(UnpackStep::Header, {}, next.error());
        if (!*next) return {};
        const ArchiveEntry& entry = **next;
        // Tested before the skipping below, so a warning ends the unpacking even on an entry that
        // would have been left out.
        if (!entry.warning.empty()) return unpack_failed(UnpackStep::Header, entry.name, entry.warning);
        const bool kind = entry.type == ArchiveEntryType::File || entry.type == ArchiveEntryType::Folder;
        const auto parts = archive_entry_components(entry.name);
        // A file named "." passes the name rule but has no components: parts.size() - 1 would wrap
        // around and parts.back() would have nothing to return. A folder named "./" may go on, as
        // it is the top folder itself and walks down 0 levels.
        if (!archive_entry_name_stays_inside(entry.name) || entry.hard_link || entry.symbolic_link || !kind ||
            (parts.empty() && entry.type == ArchiveEntryType::File)) {
            if (rules.skipped) rules.skipped(entry.name);
            // The entry's data need not be read first: libarchive passes over what is left of it
            // when the next header is asked for.
            continue;
        }
        const bool is_folder = entry.type == ArchiveEntryType::Folder;
        std::optional<Directory> below;
        // A folder "a/b" is walked to depth 2 and so made whole; a file "a/b" only to depth 1,
        // leaving "b" to unpack_file.
        if (auto walked = walk_down(*top, parts, is_folder ? parts.size() : parts.size() - 1, below); !walked) {
            return unpack_failed(UnpackStep::Create, entry.name, {}, walked.error());
        }
        if (is_folder) continue;
        const auto mode = rules.file_mode ? rules.file_mode(entry.name) : kReadableFile;
        if (auto done = unpack_file(*reader, below ? *below : *top, parts.back(), entry.name, mode); !done) return done;
    }
}

}  // namespace kestrun::platform
