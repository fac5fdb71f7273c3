#include "platform/vm_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"

namespace kestrun::platform {

namespace {

class LoopbackSocket {
public:
    // A failed socket() leaves -1 in `fd_` and its reason in errno, so users check fd() first,
    // before another call replaces errno.
    LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LoopbackSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool device_opens_read_write(const std::filesystem::path& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

const QemuHostFacts& qemu_host_facts() {
    static const QemuHostFacts facts{QemuSource::SystemPackage, {"kvm", "/dev/kvm"}, "qemu-system-x86_64"};
    return facts;
}

bool hardware_accelerator_usable(const HardwareAccelerator& accelerator) {
    // An empty path means there is no device to test, which counts as unusable here.
    return !accelerator.device.empty() && device_opens_read_write(accelerator.device);
}

Result<uint16_t> free_loopback_port() {
    LoopbackSocket socket;
    if (socket.fd() < 0) return fail(os_error_text(errno));
    // Port 0 lets the kernel choose; getsockname then overwrites `address` with the port it chose,
    // in network byte order.
    auto address = loopback(0);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(os_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(os_error_text(errno));
    return ntohs(address.sin_port);
}

LoopbackSend send_to_loopback(uint16_t port, std::string_view bytes) {
    LoopbackSocket socket;
    if (socket.fd() < 0) return {SendOutcome::ConnectFailed, os_error_text(errno)};
    auto address = loopback(port);
    int rc;
    do {
        rc = ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return {SendOutcome::ConnectFailed, os_error_text(errno)};
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {SendOutcome::WriteFailed, os_error_text(errno)};
        // send may take only part: if 4 of 10 bytes went out, the next round starts at the fifth.
        // Empty input skips the loop and counts as sent after the connect.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {SendOutcome::Sent, {}};
}

}  // namespace kestrun::platform
