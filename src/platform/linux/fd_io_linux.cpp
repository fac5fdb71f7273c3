/*
 * Loops over the raw read and write calls until all bytes are moved or a real error stops them.
 */
#include "platform/linux/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace kestrun::platform {

std::expected<std::string, int> read_to_end(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        // Zero bytes mark the end; an empty file gives an empty string.
        if (n == 0) return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // After a short write of 3 bytes out of 10, the next round offers the remaining 7.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::error_code last_error() { return errno_code(errno); }

}  // namespace kestrun::platform
