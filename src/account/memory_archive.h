#pragma once
// The memory backup archive: a GNU tar stream inside one gzip stream (level 6, no file
// name, modification time 0). Entries are regular files, mode 0644, modification time 0;
// names longer than 100 bytes use the GNU long-name extension. The plaintext never lands
// in a file: it is built in memory, or handed piece by piece to a sink (the sealing).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/archive_file.h"

namespace kestrun::account {

class MemoryArchiveWriter {
public:
    using Sink = std::function<Status(std::string_view bytes)>;

    // Collects the archive in memory, for `finish`.
    MemoryArchiveWriter();
    // Hands each block of the archive to `sink` as soon as it is compressed; nothing is
    // kept. A sink's failure becomes the failing call's cause.
    explicit MemoryArchiveWriter(Sink sink);

    // "Failed to add {name} to tar: {cause}" on failure.
    Status add(std::string_view name, std::string_view data);

    // One entry written in pieces: its header with the `size` it declares, then its data
    // in any number of pieces. An entry given fewer bytes than it declared is padded with
    // zeros when the next one begins or the archive ends; bytes beyond it are refused.
    Status begin_entry(std::string_view name, uint64_t size);
    Status write(std::string_view name, std::string_view data);

    // Ends the tar stream (two zero blocks) and the gzip stream; answers the compressed
    // bytes (none with a sink). "Failed to finish tar: {cause}" on failure.
    Result<std::string> finish();

private:
    platform::ArchiveWriter writer_;
};

}  // namespace kestrun::account
