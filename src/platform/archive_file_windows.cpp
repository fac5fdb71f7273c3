/*
 * Opens archives by wide-character path and gives the entry-name guard empty bodies, so the shared
 * code compiles unchanged here.
 */
#include "platform/archive_handles.h"

#include <archive.h>

namespace kestrun::platform {

int archive_read_open_path(struct archive* reader, const std::filesystem::path& path, std::size_t block_size) {
    return archive_read_open_filename_w(reader, path.c_str(), block_size);
}

ArchiveNamesUtf8::ArchiveNamesUtf8() = default;
ArchiveNamesUtf8::~ArchiveNamesUtf8() = default;

}  // namespace kestrun::platform
