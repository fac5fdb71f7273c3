#pragma once
// An archive file opened for libarchive's reader by its name as the system spells it: on
// Windows the UTF-16 name (the narrow one would go through the ANSI code page and lose what
// it cannot spell), on Linux the bytes of the name. And libarchive's failure message, for
// every archive caller.
#include <cstddef>
#include <filesystem>
#include <string>

struct archive;

namespace kestrun::platform {

// archive_read_open_filename for `path`; libarchive's own result (ARCHIVE_OK on success,
// the reason in archive_error_string).
int archive_read_open_path(struct archive* reader, const std::filesystem::path& path, std::size_t block_size);

// libarchive's message about the last failure of `a` (archive_error_string), or "unknown
// archive error" when it keeps none: some failures (a ZIP archive cut short, say) set no
// message, and the string is then NULL.
std::string archive_error_text(struct archive* a);

}  // namespace kestrun::platform
