#pragma once
// The archive facility's own seam to libarchive (archive_file.h), for its files only: an
// archive file opened by its name as the system spells it, and libarchive's message.
#include <cstddef>
#include <filesystem>
#include <string>

struct archive;

namespace kestrun::platform {

// archive_read_open_filename for `path` (on Windows archive_read_open_filename_w);
// libarchive's own result (ARCHIVE_OK on success, the reason in archive_error_string).
int archive_read_open_path(struct archive* reader, const std::filesystem::path& path, std::size_t block_size);

// libarchive's message about the last failure of `a` (archive_error_string), or "unknown
// archive error" when it keeps none: some failures (a ZIP archive cut short, say) set no
// message, and the string is then NULL.
std::string archive_error_text(struct archive* a);

}  // namespace kestrun::platform
