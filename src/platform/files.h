#pragma once
// Files with the safety every panel file needs: no following of links planted in our
// folders, private modes, whole writes, replacement in one step.
//
// Errors are the system's error codes (`std::error_code`); `.message()` is the system's
// text ("Permission denied"), which is what callers put into their own texts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/outcome.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

template <class T>
using IoResult = std::expected<T, std::error_code>;
using IoStatus = std::expected<void, std::error_code>;

// The modes panel files are created with.
inline constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;  // 0600
inline constexpr fs::perms kReadableFile =
    kPrivateFile | fs::perms::group_read | fs::perms::others_read;  // 0644
inline constexpr fs::perms kExecutableFile = kReadableFile | fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec;                   // 0755
inline constexpr fs::perms kPrivateFolder = fs::perms::owner_all;                      // 0700

// Errors of the facility itself, beside the system's.
enum class FileErrc { NotRegularFile = 1 };  // "not a regular file"
std::error_code make_error_code(FileErrc error);

enum class FileKind { Regular, Directory, Link, Other };

// Which file a path named at one moment: equal identities are the same file, even after
// it has been renamed; a file written anew in its place has another identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t number = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    fs::perms permissions = fs::perms::none;
    std::chrono::system_clock::time_point modified;
    FileIdentity identity;
    uint64_t links = 1;  // the names the file has (hard links)
};

// What a path names, following links.
IoResult<FileInfo> file_info(const fs::path& path);
// Existence as the lookups test it: the entry's metadata can be read, links followed.
bool path_exists(const fs::path& path);
// A folder itself, not a link to one (false when the entry cannot be read).
bool is_plain_directory(const fs::path& path);
// What a path names itself: a link is reported as a link.
IoResult<FileInfo> link_info(const fs::path& path);
// The user may run the file.
bool is_executable(const fs::path& path);
// Removes a file or a link (never a folder).
IoStatus remove_file(const fs::path& path);
// Creates a new folder "<prefix>XXXXXX" in `parent`, private to the user (0700).
IoResult<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix);

// How `File::create` treats an existing file. Every way refuses a link in the file's place,
// and every way but `Exclusive` refuses what is there unless it is a regular file (a fifo
// or a device: FileErrc::NotRegularFile) without waiting on it.
enum class Creation {
    Exclusive,     // fails when anything exists there
    Truncate,      // empties an existing file
    Append,        // writes go to the end, each whole write at once
    KeepContents,  // opens an existing file as it is (for lock files)
    InPlace,       // opens an existing file for writing as it is, nothing emptied
};

enum class Links { Follow, Refuse };

// An open file. Closed when destroyed; `close()` reports what the final close says.
//
// Every open of an existing file takes regular files only and never waits on what it finds:
// a fifo, a socket or a device is refused with FileErrc::NotRegularFile, a folder opened for
// reading with std::errc::is_a_directory.
class File {
public:
    // Opens for writing, creating the file with `perms` when missing.
    static IoResult<File> create(const fs::path& path, Creation how, fs::perms perms);
    // Opens a regular file for reading; with `Links::Refuse` a link in the file's place
    // fails the open.
    static IoResult<File> open_for_reading(const fs::path& path, Links links);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    IoResult<FileInfo> info() const;
    // Writes every byte, retrying short and interrupted writes.
    IoStatus write_all(std::string_view bytes);
    // Reads from the current position to the end.
    IoResult<std::string> read_to_end();
    // Reads up to `length` bytes at `offset` without moving the position. Best effort: it
    // stops at the end of the file or at a failed read with the bytes it has.
    std::string read_at(uint64_t offset, size_t length);
    // Reads up to `length` bytes at `offset` without moving the position: fewer only at the
    // end of the file. A failed read is the system's error, whatever came before it.
    IoResult<std::string> read_range(uint64_t offset, size_t length);
    IoStatus seek(uint64_t offset);
    // Empties the file and moves back to its start.
    IoStatus truncate();
    IoStatus set_permissions(fs::perms perms);
    // Copies everything from the current position to the end into `target`.
    IoStatus copy_to(File& target);
    // Flushes the contents to the disk.
    IoStatus sync();
    IoStatus close();

private:
    friend struct FileHandleAccess;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;  // the system's handle, opaque here
};

class FileRewrite;

// An open folder, for walking down without following links: each step opens the next
// folder relative to this one, so a folder swapped for a link meanwhile is not followed.
class Directory {
public:
    // Opens a folder (a link to one is followed).
    static IoResult<Directory> open(const fs::path& path);

    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // Opens the folder `name` in this one; a link there fails the open.
    IoResult<Directory> open_folder(const std::string& name) const;
    // Creates the folder `name`; an existing entry fails with std::errc::file_exists.
    IoStatus make_folder(const std::string& name, fs::perms perms) const;
    // What `name` is, without following a link; nothing when it cannot be looked at.
    std::optional<FileKind> kind_of(const std::string& name) const;
    // Opens the file `name` in this folder for reading; a link there fails the open.
    IoResult<File> open_file(const std::string& name) const;
    // Opens the file `name` in this folder for writing, as File::create does (never
    // through a link).
    IoResult<File> create_file(const std::string& name, Creation how, fs::perms perms) const;
    // Opens the file `name` in this folder to be written anew, created with `perms` when
    // missing, never through a link and never anything but a regular file. A file whose
    // only name this is gets emptied and written in place (its mode stays). A file with
    // other names too (hard links, perhaps outside this folder) is not written through:
    // a new file with its mode takes this name when finished, and the other names keep
    // what they hold.
    IoResult<FileRewrite> rewrite_file(const std::string& name, fs::perms perms) const;

private:
    friend struct FileHandleAccess;
    explicit Directory(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// A new version of a file, written to a temporary file beside it and put in its place in
// one step: readers see the old file or the new one, never a part. A replacement not
// committed removes its temporary file when destroyed. The temporary file of "<name>" is
// ".<name>.tmp-<writer's process id>-XXXXXX", so one left by a killed writer can be told
// from one being written (remove_stale_replacements).
class FileReplacement {
public:
    // The temporary file is created exclusively with `perms`, beside `path`.
    static IoResult<FileReplacement> begin(const fs::path& path, fs::perms perms = kPrivateFile);
    // The same for the file `name` in an open folder.
    static IoResult<FileReplacement> begin(const Directory& folder, const std::string& name,
                                           fs::perms perms = kPrivateFile);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    ~FileReplacement();

    IoStatus write(std::string_view bytes);
    // Sets the mode, flushes the file, renames it over the target and flushes the folder.
    // On failure the temporary file is removed and the target left as it was.
    IoStatus commit();

private:
    struct State;
    explicit FileReplacement(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A file being written anew under its name (Directory::rewrite_file).
class FileRewrite {
public:
    IoStatus write(std::string_view bytes);
    // Closes the file written in place, or puts the new file in the name's place.
    IoStatus finish();

private:
    friend class Directory;
    explicit FileRewrite(File file) : target_(std::move(file)) {}
    explicit FileRewrite(FileReplacement replacement) : target_(std::move(replacement)) {}
    std::variant<File, FileReplacement> target_;
};

// Removes the temporary files of replacements of `path` whose writers no longer run (a
// writer killed mid-write leaves its file behind). Files of running writers, this
// process's included, and names without a writer's id stay. Best effort; answers how
// many it removed.
int remove_stale_replacements(const fs::path& path);
// The same for the replacements of every file in `folder` (not below it): the writers'
// leftovers of whatever names, for a folder that many files are written into.
int remove_stale_replacements_in(const fs::path& folder);

// Replaces `path` with `bytes` in one step (a link at `path` is replaced, not followed).
IoStatus write_file_atomically(const fs::path& path, std::string_view bytes, fs::perms perms = kPrivateFile);

// The whole content of a regular file and its identity, read without following a link
// and without waiting on a fifo or a device in its place (FileErrc::NotRegularFile).
struct FileContent {
    std::string data;
    FileIdentity identity;
};
IoResult<FileContent> read_regular_file(const fs::path& path);

// The same file opened for reading piece by piece, with what it was when opened.
struct OpenedFile {
    File file;
    FileInfo info;
};
IoResult<OpenedFile> open_regular_file(const fs::path& path);

// The bytes the calling thread has read through `File` so far (every read of an open file,
// so `read_regular_file` too): what a read cost, for the callers that promise to read
// little of a large file, and for their tests.
uint64_t bytes_read_on_this_thread();

namespace detail {
// Adds to the calling thread's count; called by each system's part of `File`.
void count_bytes_read(uint64_t bytes);
}  // namespace detail

// Reads a whole regular file (following links). The error is the system's text.
Result<std::string> read_file(const fs::path& path);

// The two ways appending can fail, so callers can word each as they must.
enum class AppendFailure { Open, Write };
struct AppendError {
    AppendFailure stage;
    std::string text;  // the operating system's text
};

// Appends `data` with one write on a file opened for appending, so records of concurrent
// writers never interleave. Creates the file with mode 0600; refuses a link in its place.
std::expected<void, AppendError> append_to_file(const fs::path& path, std::string_view data);

}  // namespace kestrun::platform

template <>
struct std::is_error_code_enum<kestrun::platform::FileErrc> : std::true_type {};
