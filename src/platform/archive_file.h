#pragma once
// Archives: tar (plain or compressed) and ZIP, read entry by entry, unpacked into a folder
// without letting an entry out of it, and written into memory or piece by piece to a sink.
// The one door to libarchive: no file outside this facility includes it.
//
// Every failure of libarchive is its own message, or "unknown archive error" where it keeps
// none (some failures, a ZIP archive cut short say, set no message); callers put the text
// into their own wording ("Failed to read entry: {}").
//
//   auto reader = TRY(ArchiveReader::open_file(path, ArchiveInput::GzipTar));
//   while (auto entry = TRY(reader.next())) {
//       for (auto piece = TRY(reader.read()); !piece.empty(); piece = TRY(reader.read())) ...
//   }
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/outcome.h"

namespace kestrun::platform {

// The one rule for an entry's name: true when it stays inside the folder it is unpacked
// into. Refused are the empty name, an absolute one (a leading "/" or "\"), a drive letter
// (a colon as the second character: "C:x") and a ".." component, components being split
// at "/" and at "\" alike (a Windows reader takes either). Anything else ("10:30", "a\b",
// "x..y") is an ordinary name.
bool archive_entry_name_stays_inside(std::string_view name);

// The components of an entry's name between "/" ("." and empty ones dropped), as they are
// made below the folder it is unpacked into: "a/./b//c" is a, b, c. A "\" is left inside
// its component: what it means there is the caller's to say. Check the name with
// archive_entry_name_stays_inside first: ".." is passed on as it is.
std::vector<std::string> archive_entry_components(std::string_view name);

// What a reader accepts.
enum class ArchiveInput {
    GzipTar,      // tar, plain or gzip-compressed
    TarOrZip,     // tar (plain or gzip-compressed) or ZIP
    AnyTarOrZip,  // tar or ZIP under any compression libarchive reads
};

enum class ArchiveEntryType { File, Folder, SymbolicLink, Other };

// One entry's header.
struct ArchiveEntry {
    std::string name;  // the bytes the archive holds, not checked (UTF-8 or not)
    ArchiveEntryType type = ArchiveEntryType::Other;
    bool hard_link = false;      // reads as a File whose data is another entry's
    bool symbolic_link = false;  // names a link target
    std::optional<int64_t> size;  // what the header declares, when it declares a size
    std::string warning;          // libarchive's warning about a header it read all the same
};

// The pieces `ArchiveReader::read` hands out are at most this long.
inline constexpr std::size_t kArchivePiece = 64 * 1024;

class ArchiveReader {
public:
    // The next bytes of an archive read from a stream: empty at its end. An error ends
    // the read; its text becomes the reader's failure.
    using Source = std::function<Result<std::string_view>()>;

    // The archive file `path`, opened by its name as the system spells it (on Windows the
    // UTF-16 name: the ANSI code page would lose what it cannot spell).
    static Result<ArchiveReader> open_file(const std::filesystem::path& path, ArchiveInput input);
    // A view from `source` stays valid until the next call of it.
    static Result<ArchiveReader> open_stream(Source source, ArchiveInput input);

    ArchiveReader(ArchiveReader&& other) noexcept;
    ArchiveReader& operator=(ArchiveReader&& other) noexcept;
    ~ArchiveReader();

    // The next entry's header; nothing past the last entry.
    Result<std::optional<ArchiveEntry>> next();
    // The next piece of the current entry's data; empty at its end. Valid until the next call.
    Result<std::string_view> read();

private:
    struct State;
    explicit ArchiveReader(std::unique_ptr<State> state);
    static Result<std::unique_ptr<State>> start(ArchiveInput input);
    std::unique_ptr<State> state_;
};

// Unpacking an archive file into a folder, for a failure: the step that failed, the
// entry's name, and libarchive's text or the system's error.
enum class UnpackStep {
    Open,    // the archive could not be opened (`text`)
    Header,  // an entry's header could not be read (`text`; a header read with a warning too)
    Create,  // a folder or a file could not be made (`error`)
    Data,    // an entry's data could not be read (`text`) or written (`error`)
};
struct UnpackFailure {
    UnpackStep step = UnpackStep::Open;
    std::string name;
    std::string text;
    std::error_code error;
};

struct UnpackRules {
    // The mode of a file made from the entry `name` (whatever the archive says).
    std::function<std::filesystem::perms(std::string_view name)> file_mode;
    // Told of each entry left out.
    std::function<void(std::string_view name)> skipped;
};

// Unpacks the archive file `archive` into the existing folder `folder`. Only folders
// (0755) and regular files are made; links, other kinds and names that would leave the
// folder (archive_entry_name_stays_inside) are skipped. Folders are entered one by one
// without following a link: a link found on an entry's way fails the unpacking there, so
// nothing is written outside `folder`. A file the archive holds twice keeps the later one.
std::expected<void, UnpackFailure> unpack_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& folder, ArchiveInput input,
                                                  const UnpackRules& rules);

// What a writer makes.
enum class ArchiveOutput {
    GzipTar,  // GNU tar (long names by its extension) in one gzip stream: level 6, no file
              // name, time 0; not padded past the tar stream's own two zero blocks
    Zip,      // ZIP, Deflate at level 6
};

class ArchiveWriter {
public:
    // Takes each block of the archive as soon as it is made; a failure stops the writer
    // and becomes the failing call's text.
    using Sink = std::function<Status(std::string_view bytes)>;

    // Collects the archive in memory, for `finish`.
    explicit ArchiveWriter(ArchiveOutput output);
    // Hands the archive to `sink`; nothing is kept.
    ArchiveWriter(ArchiveOutput output, Sink sink);
    ArchiveWriter(ArchiveWriter&& other) noexcept;
    ArchiveWriter& operator=(ArchiveWriter&& other) noexcept;
    ~ArchiveWriter();

    // A regular file's header: mode 0644, `size` bytes, modified at `modified`. Its data
    // follows in any number of `write`s; an entry given fewer bytes than it declared is
    // padded with zeros when the next one begins or the archive ends, bytes beyond it are
    // refused. The error is the cause alone (the sink's, else libarchive's).
    Status begin_file(std::string_view name, uint64_t size, std::time_t modified);
    Status write(std::string_view data);
    // Ends the archive; answers its bytes (none with a sink).
    Result<std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrun::platform
