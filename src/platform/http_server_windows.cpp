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
//
// WSAPoll reports a peer's end of stream only once every byte before it is read, where
// epoll's EPOLLRDHUP tells it at once. So a connection watched for its hang-up alone (its
// request with a worker, the loop's read-ahead full) is read here: what it sent is held
// for the loop, up to kHoldLimit, past which bytes are dropped and the connection is
// overrun, until the read meets its end. receive() hands out the held bytes first, and an
// overrun connection's end of stream after them: the requests dropped cannot be answered.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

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

// What a connection watched for its hang-up alone may have held for the loop, and what one
// wait reads of it at most (the rest waits for the next).
constexpr size_t kHoldLimit = 64 * 1024;
constexpr size_t kHoldReadPerWait = 256 * 1024;

struct Watched {
    uint64_t tag = 0;
    uint32_t interest = kNone;
    std::string held;     // read while watched for the hang-up alone; from `handed` on, the loop's
    size_t handed = 0;
    bool overrun = false;  // bytes past kHoldLimit were dropped
    bool ended = false;    // the read met the end of the stream, or an error

    // Whether receive() answers from here rather than from the socket.
    bool holds() const { return handed < held.size() || overrun || ended; }
    bool held_for_hang_up() const { return (interest & kHangUp) != 0 && (interest & kRead) == 0; }

    void keep(std::string_view bytes) {
        held.erase(0, std::exchange(handed, 0));
        const size_t room = overrun ? 0 : kHoldLimit - held.size();
        held.append(bytes.substr(0, room));
        overrun = overrun || bytes.size() > room;
    }

    Transfer hand_out(char* buffer, size_t size) {
        if (handed == held.size()) return {Transfer::Kind::Over};  // its end, or a gap
        const size_t n = std::min(size, held.size() - handed);
        std::memcpy(buffer, held.data() + handed, n);
        handed += n;
        if (handed == held.size()) {
            std::string().swap(held);
            handed = 0;
        }
        return {Transfer::Kind::Bytes, n};
    }
};

// Reads what a connection watched for its hang-up alone has pending into its holding; true
// when the read met the end of the stream or an error.
bool hold_pending(SOCKET socket, Watched& w) {
    if (w.ended) return true;
    char piece[16 * 1024];
    for (size_t read = 0; read < kHoldReadPerWait;) {
        const int n = ::recv(socket, piece, sizeof piece, 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return false;
        if (n <= 0) return w.ended = true;
        w.keep(std::string_view(piece, static_cast<size_t>(n)));
        read += static_cast<size_t>(n);
    }
    return false;
}

// What one polled connection is ready for, if anything. The peer's end of stream comes as
// POLLHUP (where Linux says readable): a read meets it as the end. A hang-up on a
// connection that now neither reads nor can write would be reported again at once: the
// connection is over. One watched for its hang-up alone is read to that end instead, which
// is then reported (`ended`); the connection stays for its answer.
std::optional<Readiness> readiness(SOCKET socket, Watched& w, SHORT got) {
    Readiness r{.tag = w.tag};
    r.writable = (got & POLLWRNORM) != 0;
    if (w.held_for_hang_up()) {
        r.ended = ((got & (POLLRDNORM | POLLHUP | POLLERR)) != 0 || w.ended) && hold_pending(socket, w);
        r.failed = (got & (POLLERR | POLLNVAL)) != 0;
    } else {
        r.readable = (w.interest & kRead) != 0 && ((got & (POLLRDNORM | POLLHUP)) != 0 || w.holds());
        r.failed = (got & (POLLERR | POLLNVAL)) != 0 || ((got & POLLHUP) != 0 && !r.readable && !r.writable);
    }
    if (!r.readable && !r.writable && !r.ended && !r.failed) return std::nullopt;
    return r;
}

}  // namespace

struct ServerSockets::State {
    SOCKET listener = INVALID_SOCKET;
    bool accepting = false;
    SOCKET wake_socket = INVALID_SOCKET;
    std::string start_error;  // why the wake-up socket could not be made
    std::map<SOCKET, Watched> watched;
    std::vector<WSAPOLLFD> polled;       // rebuilt for each wait
    std::vector<Watched*> polled_watch;  // of `polled`, in order (none for the wake-up and the listener)

    bool fill_polled();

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
    state_->watched[handle(socket)] = Watched{};
    change_interest(socket, tag, interest);
}

// WSAPoll reads the watched set afresh at each wait; what the connection holds stays.
void ServerSockets::change_interest(Socket socket, uint64_t tag, uint32_t interest) {
    auto& w = state_->watched[handle(socket)];
    w.tag = tag;
    w.interest = interest;
}

void ServerSockets::close(Socket socket) {
    state_->watched.erase(handle(socket));
    ::closesocket(handle(socket));
}

Transfer ServerSockets::receive(Socket socket, char* buffer, size_t size) {
    const auto found = state_->watched.find(handle(socket));
    if (found != state_->watched.end() && found->second.holds()) return found->second.hand_out(buffer, size);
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

// Fills `polled` for one wait; true when a connection is ready already, from what it holds.
bool ServerSockets::State::fill_polled() {
    polled.clear();
    polled_watch.clear();
    polled.push_back({wake_socket, POLLRDNORM, 0});
    polled_watch.push_back(nullptr);
    if (accepting) {
        polled.push_back({listener, POLLRDNORM, 0});
        polled_watch.push_back(nullptr);
    }
    // A connection looked at for nothing is left out: WSAPoll would still report its
    // hang-up, where the loop means to hear nothing of it until it has an answer to send.
    // One watched for its hang-up alone is polled for reading, and read here.
    bool due = false;
    for (auto& [socket, w] : watched) {
        if (w.interest == kNone) continue;
        const bool reads = (w.interest & kRead) != 0 || w.held_for_hang_up();
        const SHORT events = static_cast<SHORT>((reads ? POLLRDNORM : 0) | ((w.interest & kWrite) ? POLLWRNORM : 0));
        if (events == 0) continue;
        polled.push_back({socket, events, 0});
        polled_watch.push_back(&w);
        due = due || ((w.interest & kRead) != 0 && w.holds()) || (w.held_for_hang_up() && w.ended);
    }
    return due;
}

std::vector<Readiness> ServerSockets::wait(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    const bool due = s.fill_polled();
    const int n = ::WSAPoll(s.polled.data(), static_cast<ULONG>(s.polled.size()),
                            due ? 0 : static_cast<INT>(timeout.count()));
    std::vector<Readiness> ready;
    if (n == SOCKET_ERROR) {
        if (!due) {
            std::this_thread::sleep_for(timeout);  // the deadlines are still kept; no spinning
            return ready;
        }
        for (auto& p : s.polled) p.revents = 0;  // what is held is ready all the same
    }
    if (s.polled[0].revents != 0) {
        char drained[64];
        while (::recv(s.wake_socket, drained, sizeof drained, 0) > 0) {
        }
    }
    for (size_t i = 1; i < s.polled.size(); ++i) {
        const SHORT got = s.polled[i].revents;
        Watched* w = s.polled_watch[i];
        if (!w) {
            if (got != 0) ready.push_back({.tag = kListenTag, .readable = true});
            continue;
        }
        if (auto r = readiness(s.polled[i].fd, *w, got)) ready.push_back(*r);
    }
    return ready;
}

}  // namespace kestrun::platform::http_server_system
