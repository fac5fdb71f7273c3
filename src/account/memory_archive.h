#pragma once
// The memory backup archive: a GNU tar stream inside one gzip stream (level 6, no file
// name, modification time 0). Entries are regular files, mode 0644, modification time 0;
// names longer than 100 bytes use the GNU long-name extension. Built in memory so the
// plaintext never lands in a file.
#include <memory>
#include <string>
#include <string_view>

#include "base/outcome.h"

struct archive;

namespace kestrun::account {

class MemoryArchiveWriter {
public:
    MemoryArchiveWriter();
    ~MemoryArchiveWriter();
    MemoryArchiveWriter(const MemoryArchiveWriter&) = delete;
    MemoryArchiveWriter& operator=(const MemoryArchiveWriter&) = delete;

    // "Failed to add {name} to tar: {cause}" on failure.
    Status add(std::string_view name, std::string_view data);

    // Ends the tar stream (two zero blocks) and the gzip stream; answers the compressed
    // bytes. "Failed to finish tar: {cause}" on failure.
    Result<std::string> finish();

private:
    struct archive* archive_ = nullptr;
    std::string output_;
    std::string open_error_;
};

// libarchive's text for the last failure of `a`, or "unknown archive error".
std::string archive_error_text(struct archive* a);

}  // namespace kestrun::account
