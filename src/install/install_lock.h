#pragma once
// One installer at a time on an install root: the gateway start, its restart, the
// auto-restart and the offline installation all change the same folders. The lock is a
// file ".install.lock" in the install root, held as an exclusive file lock: other
// processes and other threads wait for it; the thread that holds it may take it again
// (an installer calling another installer).
#include <filesystem>
#include <optional>
#include <stop_token>

#include "base/outcome.h"
#include "platform/file_lock.h"

namespace kestrun::install {

class InstallLock {
public:
    // Waits for the lock of `install_root`, creating the root and the lock file when
    // missing, then clears the leftovers of interrupted installs (staging.h). Error:
    // "Failed to lock install dir: {}". A stop requested on `stop` ends the wait.
    static Result<InstallLock> acquire(const std::filesystem::path& install_root, std::stop_token stop = {});

    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&&) = delete;
    InstallLock(const InstallLock&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(std::optional<platform::FileLock> lock) : lock_(std::move(lock)) {}
    std::optional<platform::FileLock> lock_;  // nothing for a nested hold on the same thread
    bool active_ = true;                      // false once moved from
};

}  // namespace kestrun::install
