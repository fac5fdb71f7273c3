/*
 * Writes one download to disk through a raw descriptor. `create` has to succeed before `write` or
 * `close` is called, and the destructor removes the file unless `keep` came first.
 */
#include "platform/download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "platform/process.h"

namespace kestrun::platform {

DownloadFile::DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
    // `close` leaves -1 here, so a descriptor already closed isn't closed a second time.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (created_ && !kept_) ::unlink(path_.c_str());
}

std::expected<void, std::string> DownloadFile::create() {
    // 0600 applies only to a file made here; an existing one is emptied and keeps its mode.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    handle_ = fd;
    created_ = true;
    return {};
}

bool DownloadFile::is_open() const { return handle_ >= 0; }

std::expected<void, std::string> DownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        // The system may take fewer bytes than offered: if 3000 of 8000 go, the next round sends
        // the other 5000.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<void, std::string> DownloadFile::close() {
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace kestrun::platform
