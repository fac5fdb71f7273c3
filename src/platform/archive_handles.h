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

// While one lives, libarchive on this thread takes and gives entry names as UTF-8, whatever
// the process's locale: a ZIP entry's name is written with its UTF-8 flag, a pax name in
// UTF-8, and both read back as the same bytes under "C", a legacy charset or the user's
// locale the window set. On Linux it sets the thread's locale to C.UTF-8 (libarchive asks
// nl_langinfo for the charset of its names); on Windows libarchive's names do not follow
// the C library's locale and it does nothing.
class ArchiveNamesUtf8 {
public:
    ArchiveNamesUtf8();
    ~ArchiveNamesUtf8();
    ArchiveNamesUtf8(const ArchiveNamesUtf8&) = delete;
    ArchiveNamesUtf8& operator=(const ArchiveNamesUtf8&) = delete;

private:
    void* previous_ = nullptr;  // the thread's locale before (Linux's locale_t)
};

}  // namespace kestrun::platform
