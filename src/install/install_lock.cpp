#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/task_pool.h"

namespace kestrun {

namespace {

thread_local int held_on_this_thread = 0;

}  // namespace

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& install_root) {
    if (held_on_this_thread > 0) {
        ++held_on_this_thread;
        return InstallLock(-1);
    }
    std::error_code ec;
    std::filesystem::create_directories(install_root, ec);
    if (ec) return fail(fmt::format("Failed to lock install dir: {}", ec.message()));
    const auto path = install_root / ".install.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("Failed to lock install dir: {}", std::strerror(errno)));
    int rc;
    {
        platform::BlockingSection blocking;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        return fail(fmt::format("Failed to lock install dir: {}", std::strerror(error)));
    }
    ++held_on_this_thread;
    return InstallLock(fd);
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(other.fd_), active_(other.active_) {
    other.fd_ = -1;
    other.active_ = false;
}

InstallLock::~InstallLock() {
    if (!active_) return;
    --held_on_this_thread;
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace kestrun
