/*
 * Packs members into a gzip-compressed tar, kept in memory or passed to a sink, and puts the
 * member's name into each failure text. An entry is begun with its size, then filled with data,
 * and finish comes after the last one.
 */
#include "account/memory_archive.h"

#include <fmt/format.h>

namespace kestrun::account {

MemoryArchiveWriter::MemoryArchiveWriter() : writer_(platform::ArchiveOutput::GzipTar) {}

MemoryArchiveWriter::MemoryArchiveWriter(Sink sink) : writer_(platform::ArchiveOutput::GzipTar, std::move(sink)) {}

Status MemoryArchiveWriter::begin_entry(std::string_view name, uint64_t size) {
    if (auto begun = writer_.begin_file(name, size, 0); !begun) {
        return fail(fmt::format("Failed to add {} to tar: {}", name, begun.error()));
    }
    return {};
}

Status MemoryArchiveWriter::write(std::string_view name, std::string_view data) {
    if (auto written = writer_.write(data); !written) {
        return fail(fmt::format("Failed to add {} to tar: {}", name, written.error()));
    }
    return {};
}

Status MemoryArchiveWriter::add(std::string_view name, std::string_view data) {
    // The declared size is that of the data itself, so a member added whole is never padded.
    TRY(begin_entry(name, data.size()));
    return write(name, data);
}

Result<std::string> MemoryArchiveWriter::finish() {
    auto bytes = writer_.finish();
    if (!bytes) return fail(fmt::format("Failed to finish tar: {}", bytes.error()));
    return bytes;
}

}  // namespace kestrun::account
