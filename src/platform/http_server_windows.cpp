// HttpServer's sockets on Windows: non-blocking Winsock sockets and one WSAPoll over the
// listener, the connections and a wake-up socket. The loop that uses them is
// http_server.cpp.
//
// Why WSAPoll: it is the readiness call closest to the loop's (level-triggered, a read and
// a write interest per socket, a timeout in milliseconds) and has no cap on the number of
// sockets, where WSAWaitForMultipleEvents stops at 64 handles and select at FD_SETSIZE,
// both below the 256 connections the server holds. I/O completion ports would turn the
// loop inside out for no gain at loopback scale. WSAPoll's known fault (a failed connect
// is not reported) concerns connecting sockets, which the server never has.
//
// The wake-up is a UDP socket on 127.0.0.1 connected to itself: any thread sends it a
// byte, the wait sees it readable and drains it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <map>
#include <thread>

#include "platform/http_server_sockets.h"
#include "platform/windows/system.h"
#include "platform/windows/winsock.h"

namespace kestrun::platform::http_server_system {

namespace {

SOCKET handle(Socket socket) { return static_cast<SOCKET>(socket); }


// Sockets are handles: none is passed to the programs we start, and none blocks.
void make_private_and_non_blocking(SOCKET socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    ::ioctlsocket(socket, FIONBIO, &on);
}

int clamped(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

struct ServerSockets::State {
    struct Watched {
        uint64_t tag = 0;
        uint32_t interest = kNone;
    };

    SOCKET listener = INVALID_SOCKET;
    bool accepting = false;
    SOCKET wake_socket = INVALID_SOCKET;
    std::string start_error;  // why the wake-up socket could not be made
    std::map<SOCKET, Watched> watched;
    std::vector<WSAPOLLFD> polled;    // rebuilt for each wait
    std::vector<uint32_t> interests;  // of `polled`, in order

    State() {
        if (!windows::winsock_ready()) {
            start_error = windows::last_socket_error_text();
            return;
        }
        wake_socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (wake_socket == INVALID_SOCKET ||
            ::bind(wake_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(wake_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(wake_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            start_error = windows::last_socket_error_text();
            return;
        }
        make_private_and_non_blocking(wake_socket);
    }
    ~State() {
        for (const auto& [socket, w] : watched) ::closesocket(socket);
        for (SOCKET socket : {listener, wake_socket})
            if (socket != INVALID_SOCKET) ::closesocket(socket);
    }
};

ServerSockets::ServerSockets() : state_(std::make_unique<State>()) {}
ServerSockets::~ServerSockets() = default;

Result<int> ServerSockets::listen(const std::string& host, int port, int backlog) {
    auto& s = *state_;
    if (!s.start_error.empty()) return fail(fmt::format("cannot start the server: {}", s.start_error));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return fail(fmt::format("bad address {}", host));
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return fail(windows::last_socket_error_text());
    // No other socket may bind this address and port while we hold it (SO_REUSEADDR on
    // Windows would let one take it over).
    const BOOL on = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string error = windows::last_socket_error_text();
        ::closesocket(listener);
        return fail(error);
    }
    make_private_and_non_blocking(listener);
    s.listener = listener;
    s.accepting = true;
    return static_cast<int>(::ntohs(address.sin_port));
}

bool ServerSockets::listening() const { return state_->listener != INVALID_SOCKET; }

void ServerSockets::stop_listening() { state_->accepting = false; }

void ServerSockets::wake() {
    const char byte = 1;
    ::send(state_->wake_socket, &byte, 1, 0);  // a full queue already holds a wake-up
}

std::optional<Socket> ServerSockets::accept() {
    const SOCKET socket = ::accept(state_->listener, nullptr, nullptr);
    if (socket == INVALID_SOCKET) return std::nullopt;  // WSAEWOULDBLOCK, or out of resources
    make_private_and_non_blocking(socket);
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<Socket>(socket);
}

void ServerSockets::watch(Socket socket, uint64_t tag, uint32_t interest) {
    state_->watched[handle(socket)] = {tag, interest};
}

// WSAPoll reads the watched set afresh at each wait: a change is a new entry.
void ServerSockets::change_interest(Socket socket, uint64_t tag, uint32_t interest) { watch(socket, tag, interest); }

void ServerSockets::close(Socket socket) {
    state_->watched.erase(handle(socket));
    ::closesocket(handle(socket));
}

Transfer ServerSockets::receive(Socket socket, char* buffer, size_t size) {
    for (;;) {
        const int n = ::recv(handle(socket), buffer, clamped(size), 0);
        if (n > 0) return {Transfer::Kind::Bytes, static_cast<size_t>(n)};
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return {Transfer::Kind::Later};
        return {Transfer::Kind::Over};
    }
}

Transfer ServerSockets::send(Socket socket, const char* bytes, size_t size) {
    for (;;) {
        const int n = ::send(handle(socket), bytes, clamped(size), 0);
        if (n > 0) return {Transfer::Kind::Bytes, static_cast<size_t>(n)};
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return {Transfer::Kind::Later};
        return {Transfer::Kind::Over};
    }
}

void ServerSockets::finish_sending(Socket socket) { ::shutdown(handle(socket), SD_SEND); }

// A fixed size ends Windows' own growing of the buffer (its ideal send backlog).
void ServerSockets::limit_send_buffer(Socket socket, size_t bytes) {
    const int size = clamped(bytes);
    ::setsockopt(handle(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

std::vector<Readiness> ServerSockets::wait(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    s.polled.clear();
    s.interests.clear();
    s.polled.push_back({s.wake_socket, POLLRDNORM, 0});
    s.interests.push_back(kRead);
    if (s.accepting) {
        s.polled.push_back({s.listener, POLLRDNORM, 0});
        s.interests.push_back(kRead);
    }
    // A connection looked at for nothing is left out: WSAPoll would still report its
    // hang-up, where the loop means to hear nothing of it until it has an answer to send.
    for (const auto& [socket, w] : s.watched) {
        if (w.interest == kNone) continue;
        const SHORT events = static_cast<SHORT>(((w.interest & kRead) ? POLLRDNORM : 0) |
                                                ((w.interest & kWrite) ? POLLWRNORM : 0));
        s.polled.push_back({socket, events, 0});
        s.interests.push_back(w.interest);
    }
    const int n = ::WSAPoll(s.polled.data(), static_cast<ULONG>(s.polled.size()), static_cast<INT>(timeout.count()));
    std::vector<Readiness> ready;
    if (n == SOCKET_ERROR) {
        std::this_thread::sleep_for(timeout);  // the deadlines are still kept; no spinning
        return ready;
    }
    if (n == 0) return ready;
    if (s.polled[0].revents != 0) {
        char drained[64];
        while (::recv(s.wake_socket, drained, sizeof drained, 0) > 0) {
        }
    }
    for (size_t i = 1; i < s.polled.size(); ++i) {
        const SHORT got = s.polled[i].revents;
        if (got == 0) continue;
        if (s.accepting && s.polled[i].fd == s.listener) {
            ready.push_back({.tag = kListenTag, .readable = true});
            continue;
        }
        const auto found = s.watched.find(s.polled[i].fd);
        if (found == s.watched.end()) continue;
        // The peer's end of stream comes as POLLHUP (where Linux says readable): a read
        // meets it as the end. A hang-up on a connection that now neither reads nor can
        // write would be reported again at once: the connection is over.
        Readiness r{.tag = found->second.tag};
        r.writable = (got & POLLWRNORM) != 0;
        r.readable = (s.interests[i] & kRead) != 0 && (got & (POLLRDNORM | POLLHUP)) != 0;
        r.failed = (got & (POLLERR | POLLNVAL)) != 0 || ((got & POLLHUP) != 0 && !r.readable && !r.writable);
        ready.push_back(r);
    }
    return ready;
}

}  // namespace kestrun::platform::http_server_system
