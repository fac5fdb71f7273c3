// HttpServer's sockets on Linux: non-blocking sockets watched by one epoll set, woken by
// an eventfd. The loop that uses them is http_server.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "platform/http_server_sockets.h"

namespace kestrun::platform::http_server_system {

namespace {

// Maps the server's socket operations onto one level-triggered epoll set, and every descriptor in
// it carries a 64-bit tag that comes back with its events. The constructor prepares the epoll set
// and the eventfd, and listen() reports a failure there before it adds the listener. An accepted
// connection is seen by wait() only once watch() has added it. Tag 0 belongs to the eventfd and 1
// to the listener, so a connection's tag must be neither.
constexpr uint64_t kWakeTag = 0;

int descriptor(Socket socket) { return static_cast<int>(socket); }

// Translates bit by bit: kRead | kWrite gives EPOLLIN | EPOLLOUT, and kNone gives 0. The kernel
// reports EPOLLERR and EPOLLHUP even for 0.
uint32_t epoll_interest(uint32_t interest) {
    return ((interest & kRead) ? uint32_t(EPOLLIN) : 0u) | ((interest & kWrite) ? uint32_t(EPOLLOUT) : 0u);
}

}  // namespace

struct ServerSockets::State {
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::string start_error;  // why epoll or the eventfd could not be made

    State() {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_fd < 0 || wake_fd < 0) {
            start_error = std::strerror(errno);
            return;
        }
        add(wake_fd, EPOLLIN, kWakeTag);
    }
    ~State() {
        for (int fd : {listen_fd, epoll_fd, wake_fd})
            if (fd >= 0) ::close(fd);
    }
    void add(int fd, uint32_t events, uint64_t tag) const {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e);
    }
};

ServerSockets::ServerSockets() : state_(std::make_unique<State>()) {}
ServerSockets::~ServerSockets() = default;

Result<int> ServerSockets::listen(const std::string& host, int port, int backlog) {
    auto& s = *state_;
    if (!s.start_error.empty()) return fail(fmt::format("cannot start the server: {}", s.start_error));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric address parses; a name such as "localhost" is refused here, before any socket
    // exists.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return fail(fmt::format("bad address {}", host));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    // Set before bind, so that a restart can take a port whose old connections are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        // The text is taken before close, which may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        return fail(error);
    }
    // Reads back the bound address: with port 0 it now holds the port the kernel chose.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // Stored only once listening has succeeded, so after a failure listening() stays false and the
    // destructor has no closed descriptor to close again.
    s.listen_fd = fd;
    s.add(fd, EPOLLIN, kListenTag);
    return static_cast<int>(ntohs(address.sin_port));
}

bool ServerSockets::listening() const { return state_->listen_fd >= 0; }

void ServerSockets::stop_listening() { ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, state_->listen_fd, nullptr); }

// Adds one to the eventfd's counter. Wakes before a read add up: three leave 3, and a single read
// in wait() resets it to 0.
void ServerSockets::wake() {
    const uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof one);
}

std::optional<Socket> ServerSockets::accept() {
    const int fd = ::accept4(state_->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;  // EAGAIN, or out of descriptors
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return static_cast<Socket>(fd);
}

void ServerSockets::watch(Socket socket, uint64_t tag, uint32_t interest) {
    state_->add(descriptor(socket), epoll_interest(interest), tag);
}

// EPOLL_CTL_MOD replaces the tag along with the events, so the tag must be passed again even when
// unchanged.
void ServerSockets::change_interest(Socket socket, uint64_t tag, uint32_t interest) {
    epoll_event e{};
    e.events = epoll_interest(interest);
    e.data.u64 = tag;
    ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, descriptor(socket), &e);
}

void ServerSockets::close(Socket socket) {
    ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, descriptor(socket), nullptr);
    ::close(descriptor(socket));
}

// A signal's interruption is retried. A result of 0 means end of stream, so `size` must not be 0:
// that would also read as Over.
Transfer ServerSockets::receive(Socket socket, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(descriptor(socket), buffer, size, 0);
        if (n > 0) return {Transfer::Kind::Bytes, static_cast<size_t>(n)};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Transfer::Kind::Later};
        return {Transfer::Kind::Over};
    }
}

Transfer ServerSockets::send(Socket socket, const char* bytes, size_t size) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(descriptor(socket), bytes, size, MSG_NOSIGNAL);
        if (n > 0) return {Transfer::Kind::Bytes, static_cast<size_t>(n)};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Transfer::Kind::Later};
        return {Transfer::Kind::Over};
    }
}

void ServerSockets::finish_sending(Socket socket) { ::shutdown(descriptor(socket), SHUT_WR); }

// Linux books twice the size asked for (its own overhead beside the bytes) and no longer
// grows the buffer by itself.
void ServerSockets::limit_send_buffer(Socket socket, size_t bytes) {
    // Capped at half of INT_MAX so that the doubled value still fits an int.
    const int size = static_cast<int>(std::min<size_t>(bytes, INT_MAX / 2));
    ::setsockopt(descriptor(socket), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::vector<Readiness> ServerSockets::wait(std::chrono::milliseconds timeout) {
    epoll_event events[64];
    // Takes at most 64 events; descriptors left over are still ready and come with a later wait.
    // On failure, such as a signal, n is -1, the loop is skipped and the result is empty.
    const int n = ::epoll_wait(state_->epoll_fd, events, 64, static_cast<int>(timeout.count()));
    std::vector<Readiness> ready;
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            // The read resets the counter; otherwise the eventfd would stay readable and every
            // later wait would return at once.
            uint64_t count;
            (void)!::read(state_->wake_fd, &count, sizeof count);
            continue;
        }
        ready.push_back({.tag = tag,
                         .readable = (events[i].events & EPOLLIN) != 0,
                         .writable = (events[i].events & EPOLLOUT) != 0,
                         .failed = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0});
    }
    return ready;
}

}  // namespace kestrun::platform::http_server_system
