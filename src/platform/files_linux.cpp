/*
 * Carries out the file and folder operations on POSIX descriptors, whether a file is named by path
 * or relative to an open folder. An exclusively created file is adopted as it is; opens that may
 * meet an existing file go through regular_file_from, which examines the descriptor and not the
 * path, so that the check and the later use concern the same object. A failed open is passed on as
 * a negative descriptor with errno still set, so nothing may run between the open and the check.
 * Reads add to the calling thread's byte count as they finish.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/fd_io.h"

namespace kestrun::platform {

namespace {

// Permission bits do not matter here, just the type part of the mode. Link can come out only after
// a call that does not follow links, such as lstat; after stat the target's kind is seen.
FileKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::Link;
    return FileKind::Other;
}

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.kind = kind_of_mode(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    // 07777 keeps the permission bits with setuid, setgid and sticky and drops the file type:
    // 0100644 becomes 0644.
    info.permissions = static_cast<fs::perms>(st.st_mode & 07777);
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    info.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    // An inode number is unique only within its device, so both are needed to tell two files
    // apart.
    info.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    info.links = static_cast<uint64_t>(st.st_nlink);
    return info;
}

// The mask drops bits that are no permissions. At creation the process's umask still takes bits
// away: 0644 under a umask of 077 gives 0600.
mode_t mode_bits(fs::perms perms) { return static_cast<mode_t>(perms & fs::perms::mask); }

IoStatus status_of(int rc) {
    if (rc != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

// A link whose target is missing fails here, while link_info still describes the link.
IoResult<FileInfo> file_info(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return info_of(st);
}

IoResult<FileInfo> link_info(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return info_of(st);
}

// access asks for the real user and group ids of the process, not the effective ones, and follows
// links.
bool is_executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// Only the name goes at once; the contents live on while another name or an open descriptor holds
// them.
IoStatus remove_file(const fs::path& path) { return status_of(::unlink(path.c_str())); }

IoResult<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix) {
    // mkdtemp overwrites the six X in place, so it needs a writable string that ends in them. With
    // parent "/tmp" and prefix "job-" it gets "/tmp/job-XXXXXX", and afterwards the same string
    // holds the real path.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
    return fs::path(pattern);
}

// ---- File ----

namespace {

// Existing files are opened without waiting (O_NONBLOCK: opening a fifo would wait for its
// other end) and looked at before anything is done to them: emptying waits for that too.
int creation_flags(Creation how) {
    // O_NOFOLLOW guards the last part of the path alone; links among the folders before it are
    // followed. O_CLOEXEC keeps the descriptor out of programs started later.
    int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    switch (how) {
        // O_EXCL fails on any existing entry, a link included, so no fifo can be opened here and
        // O_NONBLOCK is not needed.
        case Creation::Exclusive: flags |= O_WRONLY | O_EXCL; break;
        // O_TRUNC is left out on purpose: created_file empties the file once it is known to be
        // regular.
        case Creation::Truncate: flags |= O_WRONLY | O_NONBLOCK; break;
        case Creation::Append: flags |= O_WRONLY | O_APPEND | O_NONBLOCK; break;
        case Creation::KeepContents: flags |= O_RDWR | O_NONBLOCK; break;
        case Creation::InPlace: flags |= O_WRONLY | O_NONBLOCK; break;
    }
    return flags;
}

// Takes over a descriptor opened with O_NONBLOCK and keeps it for a regular file only: a
// folder is refused as "Is a directory", anything else (a fifo, a socket, a device) as
// FileErrc::NotRegularFile. Reads and writes then wait as usual again.
IoResult<File> regular_file_from(int fd) {
    // errno still belongs to the open whose result the caller passed in.
    if (fd < 0) {
        // What a non-blocking open answers for a fifo without a reader, a socket, or a
        // device with nothing behind it: none of them a regular file.
        if (errno == ENXIO) return std::unexpected(make_error_code(FileErrc::NotRegularFile));
        return std::unexpected(last_error());
    }
    // From here the File owns the descriptor, so each refusal below closes it on return.
    File file = FileHandleAccess::adopt(fd);
    const auto info = TRY(file.info());
    if (info.kind == FileKind::Directory) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (info.kind != FileKind::Regular) return std::unexpected(make_error_code(FileErrc::NotRegularFile));
    // F_SETFL replaces the whole set of status flags. Reading them first and clearing one bit
    // keeps O_APPEND, without which appends would land at the current position.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    return file;
}

// The file opened for `how`, checked as the way asks.
IoResult<File> created_file(int fd, Creation how) {
    // The file was made by this very open, so there is no kind to check and no O_NONBLOCK to
    // clear.
    if (how == Creation::Exclusive) {
        if (fd < 0) return std::unexpected(last_error());
        return FileHandleAccess::adopt(fd);
    }
    auto file = TRY(regular_file_from(fd));
    if (how == Creation::Truncate) TRY(file.truncate());
    return file;
}

}  // namespace

IoResult<File> File::create(const fs::path& path, Creation how, fs::perms perms) {
    return created_file(::open(path.c_str(), creation_flags(how), mode_bits(perms)), how);
}

IoResult<File> File::open_for_reading(const fs::path& path, Links links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    return regular_file_from(::open(path.c_str(), flags));
}

IoResult<FileInfo> File::info() const {
    struct stat st {};
    // Asks the descriptor, so the answer stays about this file even after its name was changed or
    // removed.
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_error());
    return info_of(st);
}

IoStatus File::write_all(std::string_view bytes) {
    // The qualifier picks the free function; a plain write_all would find this member. Its error
    // is a bare errno value, turned into an error code here.
    if (auto written = platform::write_all(static_cast<int>(handle_), bytes); !written) {
        return std::unexpected(errno_code(written.error()));
    }
    return {};
}

IoResult<std::string> File::read_to_end() {
    auto data = platform::read_to_end(static_cast<int>(handle_));
    if (!data) return std::unexpected(errno_code(data.error()));
    // Reached only after a complete read: bytes that came before a failure are not counted, unlike
    // in read_from.
    detail::count_bytes_read(data->size());
    return std::move(*data);
}

namespace {

// Reads at `offset` until `buffer` is full or the file ends, retrying short and
// interrupted reads; `buffer` keeps what came. The errno of a failed read, else 0.
int read_from(int fd, uint64_t offset, std::string& buffer) {
    size_t got = 0;
    int error = 0;
    while (got < buffer.size()) {
        // Both the target and the offset move on by what came: if 10 bytes are asked at offset 100
        // and 4 arrive, the next call asks for 6 at 104.
        const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        // Zero is the end of the file and leaves error at 0, so a short result there counts as
        // success.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the zero bytes the buffer was filled with, so callers see only bytes that were
    // read.
    buffer.resize(got);
    detail::count_bytes_read(got);
    return error;
}

}  // namespace

std::string File::read_at(uint64_t offset, size_t length) {
    // The full length is allocated before anything is read, however short the file is.
    std::string buffer(length, '\0');
    (void)read_from(static_cast<int>(handle_), offset, buffer);
    return buffer;
}

IoResult<std::string> File::read_range(uint64_t offset, size_t length) {
    std::string buffer(length, '\0');
    if (const int error = read_from(static_cast<int>(handle_), offset, buffer); error != 0) {
        return std::unexpected(errno_code(error));
    }
    return buffer;
}

IoStatus File::seek(uint64_t offset) {
    if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(last_error());
    }
    return {};
}

IoStatus File::truncate() {
    // ftruncate leaves the position alone. Without the seek, a write at old position 500 would
    // leave 500 zero bytes before it.
    if (::ftruncate(static_cast<int>(handle_), 0) != 0 || ::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

IoStatus File::set_permissions(fs::perms perms) {
    // Unlike the mode given at creation, this one is not reduced by the umask.
    return status_of(::fchmod(static_cast<int>(handle_), mode_bits(perms)));
}

IoStatus File::copy_to(File& target) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return {};
        detail::count_bytes_read(static_cast<uint64_t>(n));
        // On a failure the target keeps the pieces already written.
        if (auto written = target.write_all(std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
            return written;
        }
    }
}

IoStatus File::sync() { return status_of(::fsync(static_cast<int>(handle_))); }

IoStatus File::close() {
    if (handle_ < 0) return {};
    // The handle is forgotten before the close, so the destructor cannot close it again. Linux
    // frees the number even when close reports an error, and another thread may have been given it
    // by then.
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    return status_of(::close(fd));
}

// ---- Directory ----

IoResult<Directory> Directory::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return Directory(fd);
}

// The source is left at -1, which its destructor skips, so one object closes the descriptor.
Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // Without this test, assigning a folder to itself would close the descriptor it keeps.
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Directory::~Directory() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

IoResult<Directory> Directory::open_folder(const std::string& name) const {
    // O_NOFOLLOW covers the last part of a name only, so the walk holds as long as `name` is a
    // single entry without slashes.
    const int fd = ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return Directory(fd);
}

IoStatus Directory::make_folder(const std::string& name, fs::perms perms) const {
    return status_of(::mkdirat(static_cast<int>(handle_), name.c_str(), mode_bits(perms)));
}

std::optional<FileKind> Directory::kind_of(const std::string& name) const {
    struct stat st {};
    // A missing entry and one that may not be looked at give the same empty answer.
    if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return kind_of_mode(st.st_mode);
}

IoResult<File> Directory::open_file(const std::string& name) const {
    return regular_file_from(
        ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

IoResult<File> Directory::create_file(const std::string& name, Creation how, fs::perms perms) const {
    return created_file(::openat(static_cast<int>(handle_), name.c_str(), creation_flags(how), mode_bits(perms)), how);
}

// ---- whole files ----

IoResult<OpenedFile> open_regular_file(const fs::path& path) {
    auto file = regular_file_from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A folder is one more thing that is not a regular file here.
    if (!file && file.error() == std::errc::is_a_directory)
        return std::unexpected(make_error_code(FileErrc::NotRegularFile));
    if (!file) return std::unexpected(file.error());
    auto info = TRY(file->info());
    return OpenedFile{std::move(*file), info};
}

IoResult<FileContent> read_regular_file(const fs::path& path) {
    auto opened = TRY(open_regular_file(path));
    // The identity was taken from the descriptor the data is read from, so both describe one file
    // even if the path is replaced meanwhile.
    return FileContent{TRY(opened.file.read_to_end()), opened.info.identity};
}

}  // namespace kestrun::platform
