#include "install/install_lock.h"

#include <fmt/format.h>

#include "install/staging.h"
#include "platform/task_pool.h"

namespace kestrun::install {

namespace {

thread_local int held_on_this_thread = 0;

// How often a wait that can be stopped tries the lock again.
constexpr auto kRetryLock = std::chrono::milliseconds(50);

// The lock, waited for as long as it takes, or until a stop is requested.
platform::IoResult<std::optional<platform::FileLock>> wait_for_lock(const std::filesystem::path& file,
                                                                    const std::stop_token& stop) {
    if (!stop.stop_possible()) {
        platform::BlockingSection blocking;
        auto lock = platform::FileLock::acquire(file);
        if (!lock) return std::unexpected(lock.error());
        return std::optional(std::move(*lock));
    }
    while (true) {
        auto lock = platform::FileLock::try_acquire(file);
        if (!lock || *lock) return lock;
        if (!platform::wait_unless_stopped(kRetryLock, stop)) return std::optional<platform::FileLock>();
    }
}

}  // namespace

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& install_root, std::stop_token stop) {
    if (held_on_this_thread > 0) {
        ++held_on_this_thread;
        return InstallLock(std::nullopt);
    }
    std::error_code ec;
    std::filesystem::create_directories(install_root, ec);
    if (ec) return fail(fmt::format("Failed to lock install dir: {}", ec.message()));
    auto lock = wait_for_lock(install_root / ".install.lock", stop);
    if (!lock) return fail(fmt::format("Failed to lock install dir: {}", lock.error().message()));
    if (!*lock) return fail("Failed to lock install dir: cancelled");
    ++held_on_this_thread;
    // Whoever held the lock before may have been killed half-way: clear what it left.
    sweep_install_leftovers(install_root);
    return InstallLock(std::move(**lock));
}

InstallLock::InstallLock(InstallLock&& other) noexcept : lock_(std::move(other.lock_)), active_(other.active_) {
    other.lock_.reset();
    other.active_ = false;
}

InstallLock::~InstallLock() {
    if (!active_) return;
    --held_on_this_thread;  // the file lock goes with this object
}

}  // namespace kestrun::install
