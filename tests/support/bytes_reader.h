#pragma once
// The archive facility's reader over bytes in memory, for tests: a stream that hands them
// over in one piece, as a download's pieces reach the panel's readers.
#include <string_view>

#include "platform/archive_file.h"

namespace kestrun::testing {

// `bytes` must stay as they are while the reader reads them.
inline Result<platform::ArchiveReader> reader_over_bytes(std::string_view bytes, platform::ArchiveInput input) {
    return platform::ArchiveReader::open_stream(
        [bytes, handed = false]() mutable -> Result<std::string_view> {
            if (handed) return std::string_view();
            handed = true;
            return bytes;
        },
        input);
}

}  // namespace kestrun::testing
