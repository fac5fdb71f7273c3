#include "account/memory_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "platform/archive_file.h"

namespace kestrun::account {

using platform::archive_error_text;

namespace {

la_ssize_t append_output(struct archive*, void* sink, const void* buffer, size_t length) {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

struct ArchiveOutput {
    static la_ssize_t pass(struct archive*, void* self, const void* buffer, size_t length) {
        const bool sent = static_cast<MemoryArchiveWriter*>(self)->deliver(
            std::string_view(static_cast<const char*>(buffer), length));
        return sent ? static_cast<la_ssize_t>(length) : -1;
    }
};

bool MemoryArchiveWriter::deliver(std::string_view bytes) {
    if (auto sent = sink_(bytes); !sent) {
        sink_error_ = sent.error();
        return false;
    }
    return true;
}

MemoryArchiveWriter::MemoryArchiveWriter() : archive_(archive_write_new()) {
    if (archive_ == nullptr) {
        open_error_ = "cannot allocate archive writer";
        return;
    }
    open(archive_);
}

MemoryArchiveWriter::MemoryArchiveWriter(Sink sink) : archive_(archive_write_new()), sink_(std::move(sink)) {
    if (archive_ == nullptr) {
        open_error_ = "cannot allocate archive writer";
        return;
    }
    open(archive_);
}

void MemoryArchiveWriter::open(struct archive* a) {
    // The gzip header carries no name and a zero time ("!timestamp"); the output is not
    // padded past the tar stream's own two zero blocks.
    if (archive_write_set_format_gnutar(a) != ARCHIVE_OK || archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_options(a, "gzip:compression-level=6,gzip:!timestamp") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) {
        open_error_ = archive_error_text(a);
        return;
    }
    int opened = ARCHIVE_OK;
    if (sink_) {
        opened = archive_write_open2(a, this, nullptr, &ArchiveOutput::pass, nullptr, nullptr);
    } else {
        opened = archive_write_open2(a, &output_, nullptr, append_output, nullptr, nullptr);
    }
    if (opened != ARCHIVE_OK) open_error_ = cause();
}

MemoryArchiveWriter::~MemoryArchiveWriter() {
    if (archive_ != nullptr) archive_write_free(archive_);
}

// The sink's own error when it refused a block, else libarchive's.
std::string MemoryArchiveWriter::cause() {
    return !sink_error_.empty() ? sink_error_ : archive_error_text(archive_);
}

Status MemoryArchiveWriter::begin_entry(std::string_view name, uint64_t size) {
    if (!open_error_.empty()) return fail(fmt::format("Failed to add {} to tar: {}", name, open_error_));
    std::string path(name);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, 0, 0);
    const int header = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    if (header != ARCHIVE_OK) return fail(fmt::format("Failed to add {} to tar: {}", name, cause()));
    return {};
}

Status MemoryArchiveWriter::write(std::string_view name, std::string_view data) {
    size_t written = 0;
    while (written < data.size()) {
        const la_ssize_t n = archive_write_data(archive_, data.data() + written, data.size() - written);
        if (n <= 0) return fail(fmt::format("Failed to add {} to tar: {}", name, cause()));
        written += static_cast<size_t>(n);
    }
    return {};
}

Status MemoryArchiveWriter::add(std::string_view name, std::string_view data) {
    TRY(begin_entry(name, data.size()));
    return write(name, data);
}

Result<std::string> MemoryArchiveWriter::finish() {
    if (!open_error_.empty()) return fail(fmt::format("Failed to finish tar: {}", open_error_));
    if (archive_write_close(archive_) != ARCHIVE_OK) return fail(fmt::format("Failed to finish tar: {}", cause()));
    return std::move(output_);
}

}  // namespace kestrun::account
