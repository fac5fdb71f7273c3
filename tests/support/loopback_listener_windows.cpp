/*
 * Gives tests the same loopback listener and connections on Winsock. open() and connect() first
 * make sure Winsock is ready, then keep the socket in a State that closes it on destruction, error
 * returns included. accept() wraps each new socket in a connection State of its own. The
 * listener's State also holds a mutex, because stop() closes the listening socket itself, possibly
 * while another thread is in accept().
 */
#include "support/loopback_listener.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/windows/system.h"
#include "platform/windows/winsock.h"

namespace kestrun::testing {

namespace {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

namespace windows = platform::windows;

struct LoopbackConnection::State {
    // SOCKET is an unsigned type, so failure is told by INVALID_SOCKET and never by a negative
    // value.
    SOCKET socket = INVALID_SOCKET;
    bool timed_out = false;
    ~State() {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
    }
};

// A mutex cannot be moved; the listener still can, because it holds this state through a pointer.
struct LoopbackListener::State {
    std::mutex mutex;  // guards the close against a concurrent stop()
    SOCKET socket = INVALID_SOCKET;
    uint16_t port = 0;
    ~State() { close(); }
    // closesocket() wakes a thread waiting in accept() on Windows.
    void close() {
        std::lock_guard lock(mutex);
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        // Marks the socket as closed, so that the destructor after a stop(), or a second stop(),
        // does not close the same handle again.
        socket = INVALID_SOCKET;
    }
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() = default;

// Reads once and trims the buffer to what came. End of stream and errors both give an empty
// string.
std::string LoopbackConnection::receive(size_t max) {
    std::string bytes(max, '\0');
    // Winsock takes the length as an int, so one call asks for 1 MiB at most: with `max` at 3 MiB,
    // the caller gets no more than 1 MiB back and has to call again.
    const int n = ::recv(state_->socket, bytes.data(), static_cast<int>(std::min<size_t>(max, 1 << 20)), 0);
    // The error code is per thread and later socket calls may change it, so it is read right after
    // recv().
    state_->timed_out = n == SOCKET_ERROR && ::WSAGetLastError() == WSAETIMEDOUT;
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

bool LoopbackConnection::timed_out() const { return state_->timed_out; }

Result<LoopbackConnection> LoopbackConnection::connect(uint16_t port, std::chrono::milliseconds patience) {
    if (!windows::winsock_ready()) return fail(windows::last_socket_error_text());
    auto state = std::make_unique<State>();
    state->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The error text is made before `state` is destroyed, so closing the socket cannot replace the
    // code it reports.
    if (state->socket == INVALID_SOCKET) return fail(windows::last_socket_error_text());
    sockaddr_in address = loopback_address(port);
    if (::connect(state->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(windows::last_socket_error_text());
    // Winsock takes these timeouts as a DWORD of milliseconds, not as a timeval; 0 means no limit.
    // They are set after the connect and so do not shorten it.
    const DWORD wait = static_cast<DWORD>(patience.count());
    ::setsockopt(state->socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    ::setsockopt(state->socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    const BOOL on = TRUE;
    ::setsockopt(state->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return LoopbackConnection(std::move(state));
}

// Sends in pieces of up to 1 MiB until nothing is left: 2.5 MiB take at least three calls. Empty
// input succeeds without a call.
bool LoopbackConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ::send(state_->socket, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
        if (n == SOCKET_ERROR || n == 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Closes the sending half only; the peer reads the end of the stream while receive() still works
// here.
void LoopbackConnection::finish_sending() { ::shutdown(state_->socket, SD_SEND); }

LoopbackListener::LoopbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

Result<LoopbackListener> LoopbackListener::open(uint16_t port) {
    if (!windows::winsock_ready()) return fail(windows::last_socket_error_text());
    auto state = std::make_unique<State>();
    state->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (state->socket == INVALID_SOCKET) return fail(windows::last_socket_error_text());
    sockaddr_in address = loopback_address(port);
    int length = sizeof address;
    // getsockname() comes after bind(), since only then is a port asked for as 0 replaced by the
    // real one.
    if (::bind(state->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->socket, 64) != 0 ||
        ::getsockname(state->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(windows::last_socket_error_text());
    state->port = ::ntohs(address.sin_port);
    return LoopbackListener(std::move(state));
}

uint16_t LoopbackListener::port() const { return state_->port; }

Result<LoopbackConnection> LoopbackListener::accept() {
    SOCKET listening;
    {
        // The lock covers only the copy of the handle. Held across the blocking accept() below, it
        // would keep stop() waiting for the very call it has to wake.
        std::lock_guard lock(state_->mutex);
        listening = state_->socket;
    }
    // Reached when stop() came before this call; the text is that of the error Winsock gives for a
    // handle that is not a socket.
    if (listening == INVALID_SOCKET) return fail(windows::error_text(WSAENOTSOCK));
    const SOCKET accepted = ::accept(listening, nullptr, nullptr);
    if (accepted == INVALID_SOCKET) return fail(windows::last_socket_error_text());
    const BOOL on = TRUE;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    auto connection = std::make_unique<LoopbackConnection::State>();
    connection->socket = accepted;
    return LoopbackConnection(std::move(connection));
}

void LoopbackListener::stop() { state_->close(); }

}  // namespace kestrun::testing
