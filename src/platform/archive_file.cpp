// The archive facility's portable part: the entry-name rule and split, libarchive's
// message, and the reader. The writer is in archive_writer.cpp, the unpacking in
// archive_unpack.cpp.
#include "platform/archive_file.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include "platform/archive_handles.h"

namespace kestrun::platform {

bool archive_entry_name_stays_inside(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    // Only position 1 is looked at: "C:x" is refused, while "10:30", whose colon is at position 2,
    // passes.
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
    size_t start = 0;
    // The bound is <= so that a last component is tested even when it is empty; start then becomes
    // size + 1 and ends the loop. For "a/..", the first round tests "a" (0 to 1), the second ".."
    // (2 to 4), which refuses the name.
    while (start <= name.size()) {
        const auto end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::vector<std::string> archive_entry_components(std::string_view name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        // A name made of nothing but separators and dots, such as "./", gives an empty list, so a
        // caller must test for that before taking the last component.
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string archive_error_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

struct ArchiveReader::State {
    struct archive* archive = nullptr;
    Source source;
    std::string piece;  // read()'s buffer, kArchivePiece bytes once the first data is read

    ~State() {
        // Runs before the members are destroyed, so the source is still there while libarchive
        // lets go of the archive. The pointer is null when archive_read_new failed in start.
        if (archive != nullptr) archive_read_free(archive);
    }

    // libarchive's read callback over `source`: its failure is set as the archive's
    // message (no errno: the failure is ours), so every later call reports it.
    static la_ssize_t pull(struct archive* a, void* self, const void** buffer) {
        // This is the address open_stream registered. It holds when the ArchiveReader is moved,
        // because the State stays where it is on the heap and only its owner changes.
        auto* state = static_cast<State*>(self);
        auto next = state->source();
        if (!next) {
            // The text goes through "%s" so that a percent sign in it is not taken for a format.
            archive_set_error(a, -1, "%s", next.error().c_str());
            return ARCHIVE_FATAL;
        }
        *buffer = next->data();
        // A size of 0 tells libarchive that the input has ended, which is how the source's empty
        // view works.
        return static_cast<la_ssize_t>(next->size());
    }
};

Result<std::unique_ptr<ArchiveReader::State>> ArchiveReader::start(ArchiveInput input) {
    const ArchiveNamesUtf8 names;
    auto state = std::make_unique<ArchiveReader::State>();
    state->archive = archive_read_new();
    if (state->archive == nullptr) return fail("cannot allocate archive reader");
    struct archive* a = state->archive;
    // Uncompressed input needs no filter of its own: libarchive reads it whatever filters are
    // added here.
    switch (input) {
    case ArchiveInput::GzipTar:
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
        break;
    case ArchiveInput::TarOrZip:
        archive_read_support_format_zip(a);
        archive_read_support_format_tar(a);
        archive_read_support_filter_gzip(a);
        break;
    case ArchiveInput::AnyTarOrZip:
        archive_read_support_filter_all(a);
        archive_read_support_format_zip(a);
        archive_read_support_format_tar(a);
        break;
    }
    return state;
}

namespace {

ArchiveEntryType type_of(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return ArchiveEntryType::File;
    case AE_IFDIR: return ArchiveEntryType::Folder;
    case AE_IFLNK: return ArchiveEntryType::SymbolicLink;
    default: return ArchiveEntryType::Other;
    }
}

}  // namespace

ArchiveReader::ArchiveReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveReader::ArchiveReader(ArchiveReader&& other) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&& other) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open_file(const std::filesystem::path& path, ArchiveInput input) {
    auto state = TRY(start(input));
    const ArchiveNamesUtf8 names;
    if (archive_read_open_path(state->archive, path, kArchivePiece) != ARCHIVE_OK) {
        // The text is copied into the failure before the state, and libarchive's message with it,
        // is freed on return.
        return fail(archive_error_text(state->archive));
    }
    return ArchiveReader(std::move(state));
}

Result<ArchiveReader> ArchiveReader::open_stream(Source source, ArchiveInput input) {
    auto state = TRY(start(input));
    const ArchiveNamesUtf8 names;
    // Must come before archive_read_open, which already pulls the first bytes to recognise the
    // format.
    state->source = std::move(source);
    if (archive_read_open(state->archive, state.get(), nullptr, &State::pull, nullptr) != ARCHIVE_OK) {
        return fail(archive_error_text(state->archive));
    }
    return ArchiveReader(std::move(state));
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
    const ArchiveNamesUtf8 names;  // the names as UTF-8 bytes, whatever the locale
    struct archive* a = state_->archive;
    struct archive_entry* entry = nullptr;
    const int read = archive_read_next_header(a, &entry);
    if (read == ARCHIVE_EOF) return std::nullopt;
    // The results below ARCHIVE_WARN (-20) are ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30). A
    // warning still delivers a header, so it goes on and its text lands in the entry.
    if (read < ARCHIVE_WARN) return fail(archive_error_text(a));
    ArchiveEntry out;
    const char* name = archive_entry_pathname(entry);
    // A name libarchive cannot give becomes the empty one, which archive_entry_name_stays_inside
    // refuses.
    out.name = name != nullptr ? name : "";
    out.type = type_of(entry);
    out.hard_link = archive_entry_hardlink(entry) != nullptr;
    out.symbolic_link = archive_entry_symlink(entry) != nullptr;
    // Left empty when the header declares none, so an unknown size is not mistaken for 0.
    if (archive_entry_size_is_set(entry)) out.size = archive_entry_size(entry);
    if (read != ARCHIVE_OK) out.warning = archive_error_text(a);
    return out;
}

Result<std::string_view> ArchiveReader::read() {
    // Allocated once and used again by each later call, which is why an earlier view does not
    // outlive the next read.
    if (state_->piece.empty()) state_->piece.resize(kArchivePiece);
    const la_ssize_t got = archive_read_data(state_->archive, state_->piece.data(), state_->piece.size());
    // Here even a warning counts as a failure, since it too is negative; 0 is the end of the entry
    // and gives the empty view.
    if (got < 0) return fail(archive_error_text(state_->archive));
    return std::string_view(state_->piece.data(), static_cast<size_t>(got));
}

}  // namespace kestrun::platform
