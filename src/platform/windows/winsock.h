#pragma once
// Winsock, started once for the process, its errors as texts, and a socket closed with its
// owner.
#include <winsock2.h>

#include <string>
#include <utility>

#include "platform/windows/system.h"

namespace kestrun::platform::windows {

// True once WSAStartup has succeeded (it is called the first time only).
inline bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// The calling thread's last Winsock error in the form callers show ("… (os error N)").
inline std::string last_socket_error_text() { return error_text(static_cast<DWORD>(::WSAGetLastError())); }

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
