#include "install/install_lock.h"

#include <fmt/format.h>

#include "install/staging.h"
#include "platform/task_pool.h"

namespace kestrun::install {

namespace {

thread_local int held_on_this_thread = 0;

}  // namespace

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& install_root) {
    if (held_on_this_thread > 0) {
        ++held_on_this_thread;
        return InstallLock(std::nullopt);
    }
    std::error_code ec;
    std::filesystem::create_directories(install_root, ec);
    if (ec) return fail(fmt::format("Failed to lock install dir: {}", ec.message()));
    auto lock = [&] {
        platform::BlockingSection blocking;
        return platform::FileLock::acquire(install_root / ".install.lock");
    }();
    if (!lock) return fail(fmt::format("Failed to lock install dir: {}", lock.error().message()));
    ++held_on_this_thread;
    // Whoever held the lock before may have been killed half-way: clear what it left.
    sweep_install_leftovers(install_root);
    return InstallLock(std::move(*lock));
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
