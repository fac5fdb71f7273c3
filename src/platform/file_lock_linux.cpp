/*
 * Takes exclusive locks with flock on a lock file opened afresh for each attempt. The lock belongs
 * to that open file, which moves into the FileLock on success and is closed on failure.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/linux/fd_io.h"

namespace kestrun::platform {

namespace {

// flock(), retried when a signal interrupts it; the error is the errno.
int lock_retrying(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return 0;
        // Other errors end the loop, including EWOULDBLOCK from a non-blocking attempt.
        if (errno != EINTR) return errno;
    }
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const fs::path& path) {
    // Contents are kept because the file is opened before the lock is held.
    auto file = TRY(File::create(path, Creation::KeepContents, kPrivateFile));
    if (const int error = lock_retrying(FileHandleAccess::fd(file), LOCK_EX); error != 0) {
        return std::unexpected(errno_code(error));
    }
    return FileLock(std::move(file));
}

IoResult<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
    auto file = TRY(File::create(path, Creation::KeepContents, kPrivateFile));
    const int error = lock_retrying(FileHandleAccess::fd(file), LOCK_EX | LOCK_NB);
    // Held elsewhere is a normal answer, not an error: the optional is empty.
    if (error == EWOULDBLOCK) return std::optional<FileLock>{};
    if (error != 0) return std::unexpected(errno_code(error));
    return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace kestrun::platform
