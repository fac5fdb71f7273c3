#include "platform/file_lock.h"

#include "platform/windows/file_handles.h"

namespace kestrun::platform {

namespace {

// Windows' byte-range locks are mandatory: the lock takes one byte far beyond any
// content, so the file itself stays readable and writable by everyone.
constexpr DWORD kLockedByteHigh = 0x40000000;

// LockFileEx on the lock's byte; the error code when it fails.
DWORD lock(const File& file, DWORD flags) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockedByteHigh;
    if (::LockFileEx(FileHandleAccess::handle(file), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at)) return 0;
    return ::GetLastError();
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const fs::path& path) {
    auto file = TRY(File::create(path, Creation::KeepContents, kPrivateFile));
    if (const DWORD error = lock(file, 0); error != 0) return std::unexpected(windows::error_code_from(error));
    return FileLock(std::move(file));
}

IoResult<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
    auto file = TRY(File::create(path, Creation::KeepContents, kPrivateFile));
    const DWORD error = lock(file, LOCKFILE_FAIL_IMMEDIATELY);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>{};
    if (error != 0) return std::unexpected(windows::error_code_from(error));
    return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace kestrun::platform
