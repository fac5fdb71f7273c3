#pragma once
// An archive file opened for libarchive's reader by its name as the system spells it: on
// Windows the UTF-16 name (the narrow one would go through the ANSI code page and lose what
// it cannot spell), on Linux the bytes of the name.
#include <cstddef>
#include <filesystem>

struct archive;

namespace kestrun::platform {

// archive_read_open_filename for `path`; libarchive's own result (ARCHIVE_OK on success,
// the reason in archive_error_string).
int archive_read_open_path(struct archive* reader, const std::filesystem::path& path, std::size_t block_size);

}  // namespace kestrun::platform
