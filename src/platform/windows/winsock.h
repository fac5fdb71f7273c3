#pragma once
// Winsock, started once for the process, and a socket closed with its owner.
#include <winsock2.h>

#include <utility>

namespace kestrun::platform::windows {

// True once WSAStartup has succeeded (it is called the first time only).
inline bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class OwnedSocket {
public:
    explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
    OwnedSocket(OwnedSocket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const { return socket_; }
    explicit operator bool() const { return socket_ != INVALID_SOCKET; }

private:
    SOCKET socket_;
};

}  // namespace kestrun::platform::windows
