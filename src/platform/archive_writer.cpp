// The archive facility's writer (archive_file.h).
#include <archive.h>
#include <archive_entry.h>

#include "platform/archive_file.h"
#include "platform/archive_handles.h"

namespace kestrun::platform {

// Lives on the heap because open gives libarchive its address for the callback: moving the
// ArchiveWriter must not move this.
struct ArchiveWriter::State {
    struct archive* archive = nullptr;
    std::string output;  // the archive, without a sink
    Sink sink;
    std::string sink_error;
    // A constructor has no result to return, so a failed opening is kept here and answered by each
    // later begin_file, write and finish.
    std::string open_error;

    ~State() {
        // Freeing an archive that was not closed makes libarchive close it, which can call pass
        // again. The sink and the output still exist then, as members are destroyed after this
        // body.
        if (archive != nullptr) archive_write_free(archive);
    }

    // The sink's own error when it refused a block, else libarchive's.
    std::string cause() const { return !sink_error.empty() ? sink_error : archive_error_text(archive); }

    // libarchive's output callback: each block to the sink, or onto the output.
    static la_ssize_t pass(struct archive*, void* self, const void* buffer, size_t length) {
        auto* state = static_cast<State*>(self);
        const std::string_view bytes(static_cast<const char*>(buffer), length);
        if (!state->sink) {
            state->output.append(bytes);
        } else if (auto sent = state->sink(bytes); !sent) {
            // Kept here because libarchive learns only the -1; cause() then prefers this text to
            // libarchive's.
            state->sink_error = sent.error();
            return -1;
        }
        return static_cast<la_ssize_t>(length);
    }

    void open(ArchiveOutput kind) {
        const ArchiveNamesUtf8 names;
        archive = archive_write_new();
        if (archive == nullptr) {
            open_error = "cannot allocate archive writer";
            return;
        }
        // The gzip header carries no name and a zero time ("!timestamp"); neither output
        // is padded past the format's own end.
        const bool set =
            kind == ArchiveOutput::GzipTar
                ? archive_write_set_format_gnutar(archive) == ARCHIVE_OK &&
                      archive_write_add_filter_gzip(archive) == ARCHIVE_OK &&
                      archive_write_set_options(archive, "gzip:compression-level=6,gzip:!timestamp") == ARCHIVE_OK
                : archive_write_set_format_zip(archive) == ARCHIVE_OK &&
                      archive_write_set_options(archive, "zip:compression=deflate,zip:compression-level=6") ==
                          ARCHIVE_OK;
        // The chain of && stops at the first setting refused, so the message read below belongs to
        // that one. A last block size of 1 lets the final block go out at its real length.
        if (!set || archive_write_set_bytes_in_last_block(archive, 1) != ARCHIVE_OK) {
            open_error = archive_error_text(archive);
            return;
        }
        if (archive_write_open2(archive, this, nullptr, &State::pass, nullptr, nullptr) != ARCHIVE_OK) {
            open_error = cause();
        }
    }
};

ArchiveWriter::ArchiveWriter(ArchiveOutput output) : state_(std::make_unique<State>()) { state_->open(output); }

ArchiveWriter::ArchiveWriter(ArchiveOutput output, Sink sink) : state_(std::make_unique<State>()) {
    // Set before open, so that the first block libarchive hands over already finds the sink and
    // does not go to the output.
    state_->sink = std::move(sink);
    state_->open(output);
}

ArchiveWriter::ArchiveWriter(ArchiveWriter&& other) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&& other) noexcept = default;
ArchiveWriter::~ArchiveWriter() = default;

Status ArchiveWriter::begin_file(std::string_view name, uint64_t size, std::time_t modified) {
    if (!state_->open_error.empty()) return fail(state_->open_error);
    // The name's UTF-8 bytes as they are: a ZIP entry gets the UTF-8 flag when the name is
    // not plain ASCII, whatever the process's locale.
    const ArchiveNamesUtf8 names;
    // A string_view need not end in a zero byte, which the C call below relies on.
    const std::string path(name);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, modified, 0);
    const int header = archive_write_header(state_->archive, entry);
    // Freed before the result is looked at, so both ways out release it; libarchive keeps what it
    // needs of the header.
    archive_entry_free(entry);
    // Starting an entry also finishes the one before it, so the failure may come from writing out
    // the earlier file's data or padding. A warning counts as a failure too.
    if (header != ARCHIVE_OK) return fail(state_->cause());
    return {};
}

Status ArchiveWriter::write(std::string_view data) {
    if (!state_->open_error.empty()) return fail(state_->open_error);
    size_t written = 0;
    // libarchive may take less than it is offered. With 10 bytes declared and 15 given, the first
    // call takes 10 and the next, offered 5, takes 0, which ends in the failure below. Empty data
    // succeeds without a call.
    while (written < data.size()) {
        const la_ssize_t n = archive_write_data(state_->archive, data.data() + written, data.size() - written);
        if (n <= 0) return fail(state_->cause());
        written += static_cast<size_t>(n);
    }
    return {};
}

Result<std::string> ArchiveWriter::finish() {
    if (!state_->open_error.empty()) return fail(state_->open_error);
    const ArchiveNamesUtf8 names;
    // Closing sends the remaining compressed data and the format's end through pass, so the output
    // is complete only after it, and a sink can still refuse a block here.
    if (archive_write_close(state_->archive) != ARCHIVE_OK) return fail(state_->cause());
    return std::move(state_->output);
}

}  // namespace kestrun::platform
