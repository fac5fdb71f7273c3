#pragma once
// A raw connection to the loopback transport, for clients no library would imitate: one
// that sends part of a request, keeps a connection idle, or goes before its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrun::testing {

class RawClient {
public:
    // `wait`: the most a send or a receive waits (only a fault reaches it).
    explicit RawClient(int port, std::chrono::seconds wait = std::chrono::seconds(30)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{wait.count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Ends our sending: the server reads the end of the stream; receiving goes on.
    void finish_sending() const { ::shutdown(fd_, SHUT_WR); }
    // What arrives until `done` says enough, the peer closes, or the receive wait ends.
    std::string read_until(const std::function<bool(const std::string&)>& done) const {
        std::string seen;
        char buffer[4096];
        while (!done(seen)) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return seen;
    }
    // Whether the server has kept the connection: nothing says it was closed, or whatever
    // came on it has been read.
    bool still_open() const {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    // Whether the server closed the connection (end of stream or reset) within the wait.
    bool closed_by_server() const {
        char byte;
        for (;;) {
            const ssize_t n = ::recv(fd_, &byte, 1, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace kestrun::testing
