#pragma once
// The system's part of HttpServer: the listening socket, a wake-up that any thread may
// ring, non-blocking connections and one wait for whichever of them is ready. The
// connections' phases, deadlines and worker threads are portable (`http_server.cpp`); each
// system fills this in with its own readiness call (`http_server_linux.cpp`: epoll;
// `http_server_windows.cpp`: WSAPoll). No system header here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace kestrun::platform::http_server_system {

// A connection's socket as the system names it (a descriptor, or a SOCKET).
using Socket = std::uintptr_t;

// What the loop waits for on a connection: bits of kRead and kWrite, or kNone (a connection
// that is not looked at). The peer's end of stream is met by a read, behind every byte it
// sent before it.
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kRead = 1;
inline constexpr uint32_t kWrite = 2;

// The tag the listener's readiness carries; connections carry the tags the loop gave them.
inline constexpr uint64_t kListenTag = 1;

struct Readiness {
    uint64_t tag = 0;
    bool readable = false;  // bytes, or the peer's end of stream, can be received
    bool writable = false;
    bool failed = false;    // an error, or a hang-up the connection cannot outlive
};

// What one receive or send did.
struct Transfer {
    enum class Kind {
        Bytes,  // `bytes` (> 0) moved
        Later,  // nothing can move now; the connection stays
        Over,   // the peer ended the stream or the connection failed
    } kind = Kind::Later;
    size_t bytes = 0;
};

class ServerSockets {
public:
    ServerSockets();  // a failure here is answered by listen()
    ~ServerSockets();
    ServerSockets(const ServerSockets&) = delete;
    ServerSockets& operator=(const ServerSockets&) = delete;

    // Listens on `host` (an IPv4 address) and `port` (0: a free one); the port bound.
    Result<int> listen(const std::string& host, int port, int backlog);
    bool listening() const;
    // No more connections are taken; the port stays bound until this object goes.
    void stop_listening();
    // Ends the current or next wait(); any thread.
    void wake();

    // A connection waiting to be taken, made non-blocking and sent without delay.
    std::optional<Socket> accept();
    void watch(Socket socket, uint64_t tag, uint32_t interest);  // a new connection
    void change_interest(Socket socket, uint64_t tag, uint32_t interest);
    void close(Socket socket);  // no longer watched, and closed

    Transfer receive(Socket socket, char* buffer, size_t size);
    Transfer send(Socket socket, const char* bytes, size_t size);
    // Our side of the stream ends; the peer may go on sending.
    void finish_sending(Socket socket);
    // The system holds at most about `bytes` of what we send and the peer has not taken
    // (instead of growing its buffer for a fast peer).
    void limit_send_buffer(Socket socket, size_t bytes);

    // Waits up to `timeout` for the listener and the watched connections; what is ready.
    // A wake-up ends the wait early and is not reported.
    std::vector<Readiness> wait(std::chrono::milliseconds timeout);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrun::platform::http_server_system
