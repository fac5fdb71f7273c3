#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/process.h"

namespace kestrun::testing {

using platform::os_error_text;

namespace {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

struct LoopbackConnection::State {
    int fd = -1;
    bool timed_out = false;
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

struct LoopbackListener::State {
    int fd = -1;
    uint16_t port = 0;
    // Atomic because stop() sets it on one thread while accept() reads it on another.
    std::atomic<bool> stopped{false};
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() = default;

// Makes one successful read of at most `max` bytes, so a longer message needs several calls. An
// empty result can mean the end of the stream, an error or a timeout; timed_out() tells the last
// one apart.
std::string LoopbackConnection::receive(size_t max) {
    std::string bytes(max, '\0');
    ssize_t n;
    do {
        n = ::recv(state_->fd, bytes.data(), bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
    // An expired SO_RCVTIMEO shows up as EAGAIN. Every call rewrites the flag, so it speaks of the
    // latest receive() only.
    state_->timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

bool LoopbackConnection::timed_out() const { return state_->timed_out; }

// `patience` limits the later sends and receives, not the connect itself, as it is set afterwards.
// Zero means no limit.
Result<LoopbackConnection> LoopbackConnection::connect(uint16_t port, std::chrono::milliseconds patience) {
    auto state = std::make_unique<State>();
    state->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->fd < 0) return fail(os_error_text(errno));
    sockaddr_in address = loopback_address(port);
    if (::connect(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(os_error_text(errno));
    // timeval takes whole seconds and the rest in microseconds: 1500 ms become 1 and 500000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(patience - seconds);
    const timeval wait{seconds.count(), micros.count()};
    ::setsockopt(state->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(state->fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const int on = 1;
    ::setsockopt(state->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return LoopbackConnection(std::move(state));
}

// True means the kernel took all the bytes, not that the peer read them; after false, a part may
// already have gone out.
bool LoopbackConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(state_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void LoopbackConnection::finish_sending() { ::shutdown(state_->fd, SHUT_WR); }

LoopbackListener::LoopbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

Result<LoopbackListener> LoopbackListener::open(uint16_t port) {
    auto state = std::make_unique<State>();
    state->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->fd < 0) return fail(os_error_text(errno));
    sockaddr_in address = loopback_address(port);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free port; getsockname() then overwrites `address` with the
    // one it bound.
    if (::bind(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(state->fd, 64) != 0 ||
        ::getsockname(state->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(os_error_text(errno));
    state->port = ntohs(address.sin_port);
    return LoopbackListener(std::move(state));
}

uint16_t LoopbackListener::port() const { return state_->port; }

Result<LoopbackConnection> LoopbackListener::accept() {
    int fd;
    do {
        fd = ::accept4(state_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !state_->stopped);
    if (fd < 0) return fail(os_error_text(errno));
    // A connection can still be taken just as stop() runs. It is dropped and reported as EINVAL,
    // the error Linux gives for accept() on a socket that no longer listens.
    if (state_->stopped) {
        ::close(fd);
        return fail(os_error_text(EINVAL));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // each answer goes out as written
    auto connection = std::make_unique<LoopbackConnection::State>();
    connection->fd = fd;
    return LoopbackConnection(std::move(connection));
}

// shutdown() wakes a thread waiting in accept() on Linux; the descriptor is closed with
// the listener, so no other thread can meet a reused number.
void LoopbackListener::stop() {
    // Set before the shutdown, so that a thread woken by it already sees the flag.
    state_->stopped = true;
    ::shutdown(state_->fd, SHUT_RDWR);
}

}  // namespace kestrun::testing
