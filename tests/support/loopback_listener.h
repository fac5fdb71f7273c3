#pragma once
// A TCP listener on 127.0.0.1 and the connections it accepts, and a client's connection to
// a port there: the loopback peers that the tests and their helper programs play (a program
// holding a port, a small HTTP server, a raw client), written once for every system
// (loopback_listener_linux.cpp, loopback_listener_windows.cpp). Blocking calls, one
// connection per thread. The panel itself has no use for it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::testing {

class LoopbackConnection {
public:
    // Connects to 127.0.0.1:port as a client; each receive(), and each wait of send() for
    // room, waits at most `patience`. The error is the system's text.
    static Result<LoopbackConnection> connect(uint16_t port, std::chrono::milliseconds patience);
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    ~LoopbackConnection();  // closes the connection

    // Waits for bytes and answers up to `max` of them; empty once the peer has closed its
    // side or the connection failed.
    std::string receive(size_t max = 16384);
    // Whether the last receive() answered empty because its patience ran out, the
    // connection still open (a connection made by connect() only).
    bool timed_out() const;
    // Sends all of `bytes`; false when the peer is gone, or (connect()'s) takes nothing more
    // within the patience.
    bool send(std::string_view bytes);
    // Ends our side of the stream: the peer reads its end; receiving goes on.
    void finish_sending();

private:
    struct State;  // the system's socket
    explicit LoopbackConnection(std::unique_ptr<State> state);
    friend class LoopbackListener;
    std::unique_ptr<State> state_;
};

class LoopbackListener {
public:
    // Listens on 127.0.0.1:port; port 0 takes a free one. The error is the system's text.
    static Result<LoopbackListener> open(uint16_t port = 0);
    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    ~LoopbackListener();  // stops listening

    uint16_t port() const;
    // Waits for the next connection; the error is the system's text, also once stop() was
    // called.
    Result<LoopbackConnection> accept();
    // Wakes a waiting accept() and refuses further connections; callable from any thread.
    void stop();

private:
    struct State;
    explicit LoopbackListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrun::testing
