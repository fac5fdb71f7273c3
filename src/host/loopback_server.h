#pragma once
// The loopback transport: serves the embedded front end, the injected script interface,
// the command bridge and the events over HTTP on 127.0.0.1, for end-to-end tests and for
// machines without a display.
//
//   ready line on standard output:  ui-server: http://127.0.0.1:PORT/#key=KEY
//   POST /__bridge/invoke           X-Kestrun-Key: KEY, body {"cmd", "args"}
//                                   → 200 {"ok": true, "value"} | {"ok": false, "error"}
//   GET  /__bridge/events?key=KEY   server-sent events, "event: NAME" / "data: JSON"
// A missing or wrong key, or a Host header other than 127.0.0.1:PORT / localhost:PORT,
// gets 403 and runs nothing: both are checked on the request's head, before any body byte
// is read. An invoke body is at most kInvokeBodyLimit, or kLargeInvokeBodyLimit for the
// commands that carry files (named in the X-Kestrun-Command header the page sends), which
// together hold at most the large-call budget: past it a call is answered 503 busy, in the
// error form of an invoke ({"ok": false, "error"}). A body is held once, from the socket to
// the command.
//
// The server is platform::HttpServer (one thread for every connection, deadlines per
// request, capped connections and streams), so slow, idle or streaming clients cannot
// hold the threads that answer calls.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "host/app_context.h"
#include "shell/events.h"
#include "platform/http_server.h"

namespace kestrun::host {

inline constexpr size_t kInvokeBodyLimit = 1024 * 1024;
inline constexpr size_t kLargeInvokeBodyLimit = 64 * 1024 * 1024;
inline constexpr size_t kMaxEventStreams = 16;
// How far a reader of the event stream may fall behind before it is cut: two of the
// largest events (kLongestEventBytes), each with its frame. It bounds all the panel holds
// for a stream: an event's bytes are counted from its emit until the last of them is handed
// to the system (an event sent to every stream is held once, and counted by each), and the
// system's send buffer behind the stream is pinned (platform::HttpServerLimits::
// stream_send_buffer, 256 KiB). So readers that stopped reading hold at most
// kMaxEventStreams x kEventStreamBacklog (16 x about 16 MiB) in the panel.
inline constexpr size_t kEventStreamBacklog = 2 * (kLongestEventBytes + 1024);
// The bodies of file-carrying calls held at once: a call whose body would pass it is
// answered 503 with kBusyText, its body read and dropped.
inline constexpr size_t kLargeCallBudget = 256 * 1024 * 1024;
static_assert(kLargeCallBudget >= kLargeInvokeBodyLimit, "a call of the largest body must fit");
inline constexpr std::string_view kBusyText = "The panel is busy receiving other files; try again in a moment";

struct LoopbackOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    // The port is the one kept from the last start (panel_state.h): when another program
    // holds it, say so and serve on a free port instead of failing.
    bool port_kept = false;
    // The port this server binds is kept for the next start (a --serve-ui without an
    // address, panel_state.h); the panel's start keeps it, the server only serves.
    bool keep_port = false;
    // The page key handed down by the watchdog (64 lower-case hexadecimal digits); any
    // other text: a new key.
    std::string key;
    // Where the server's notes to the user go (standard error by default).
    std::function<void(const std::string& line)> say;
    // Called once the server holds its port, before the address line is out: the panel
    // keeps the port there, so that a run crashing right after the line is restarted on it.
    std::function<void(int port)> on_bound;
    // Called once the server listens, with the address line's URL (tests); by default the
    // ready line is printed.
    std::function<void(const std::string& url)> on_ready;
    // Called after that, on the serving thread (the panel's start-up checks).
    std::function<void()> after_ready;
    // Deadlines and caps of the connections (tests shorten them).
    platform::HttpServerLimits limits;
    std::chrono::milliseconds stream_keep_alive{15'000};
    size_t large_call_budget = kLargeCallBudget;
};

// "127.0.0.1:8080" / "localhost:0" → options; refuses addresses that are not loopback.
Result<LoopbackOptions> parse_serve_ui_address(std::string_view value);

class LoopbackServer {
public:
    LoopbackServer(const AppContext& context, LoopbackOptions options);
    ~LoopbackServer();

    // Serves until the page destroys the window or exits the process; the exit code.
    int run();
    // Asks a running server to stop (any thread).
    void stop(int code = 0);

    int port() const;
    const std::string& key() const;
    // The pages' events: every event stream open at the time of an emit.
    App pages() const;
    // The bytes each open event stream holds (at most kEventStreamBacklog each).
    std::vector<size_t> event_stream_bytes() const;
    // The body bytes of file-carrying calls admitted and not yet let go (each from its
    // head until its command is done with it).
    size_t large_call_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::host
