#pragma once
// An exclusive lock on a lock file, shared by processes and threads alike: each holder
// opens the file itself, so two holders in one process exclude each other too.
#include <filesystem>
#include <optional>

#include "platform/files.h"

namespace kestrun::platform {

class FileLock {
public:
    // Waits for the lock. The file is created 0600 when missing, never through a link.
    static IoResult<FileLock> acquire(const fs::path& path);
    // Takes the lock when it is free; nothing when another holder has it.
    static IoResult<std::optional<FileLock>> try_acquire(const fs::path& path);
    // Released when destroyed: closing the file releases the lock.

private:
    explicit FileLock(File file) : file_(std::move(file)) {}
    File file_;
};

}  // namespace kestrun::platform
