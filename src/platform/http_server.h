#pragma once
// A small HTTP/1.1 server for loopback use, built to stay answerable when a client
// misbehaves: one thread owns every connection (non-blocking sockets), so slow, idle and
// streaming connections hold no thread; each request has a deadline for its head and one
// for its body; the head is shown to the caller before any body byte is read, so a request
// can be refused (a wrong key, a large body) without reading what it sends; connections
// and bodies are capped. Only complete requests reach the worker threads, and a worker
// answers through an `HttpExchange` from any thread, now or later.
//
// While a worker has a request, its connection is still watched: a client that closes it
// (or ends its side of it) is gone, and the exchange says so (`client_gone`), as other
// servers take a read's end of stream. Bytes of a next request sent meanwhile are read
// ahead (up to `max_read_ahead`) and wait for the answer. A client's end comes behind every
// byte it sent, so the connection is read on past that: those bytes are dropped, and the
// connection ends once the requests kept are answered. A request of a client already gone
// reaches its worker with `client_gone` requested, so pipelined requests stop too.
//
// Requests with "Transfer-Encoding" are refused (501): bodies come with Content-Length.
// Streams (server-sent events) are chunked responses written from any thread. What a stream
// holds is counted where it is sent, before the server's thread sees it: every piece from
// its `send` until its last byte is handed to the system, whether it still waits for the
// server's thread or for the socket. A piece that would take the count past
// `max_stream_backlog` is not taken: the stream is cut there. A piece sent to many streams
// (`StreamPiece`) is held once and counted by each. The system's own buffer behind the
// stream is pinned to `stream_send_buffer`, so what the system holds for a reader that
// stopped is bounded too (the reader's own receive buffer is the reader's).
//
// The event loop is the same on every system (`http_server.cpp`), over the system's sockets
// and its wait for readiness (`http_server_sockets.h`: epoll on Linux, WSAPoll on Windows);
// the bytes it reads and writes are `http_wire.h`'s.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "platform/http_headers.h"

namespace kestrun::platform {

struct HttpServerLimits {
    std::chrono::milliseconds head_deadline{10'000};  // first byte of a request to its blank line
    std::chrono::milliseconds body_deadline{30'000};  // end of the head to the last body byte
    std::chrono::milliseconds idle_timeout{30'000};   // a kept-alive connection between requests
    std::chrono::milliseconds stop_grace{1'000};      // answers still owed when stopping
    size_t max_head_bytes = 16 * 1024;
    size_t max_connections = 256;  // beyond: the connection making least progress is dropped
    // The bytes a stream may hold for its reader (pieces sent and not yet handed to the
    // system); a piece that would pass it cuts the stream instead.
    size_t max_stream_backlog = 8 * 1024 * 1024;
    size_t stream_send_buffer = 256 * 1024;  // the system's send buffer of a stream's socket
    // Bytes of the next requests kept while one is with a worker; past them the connection is
    // read on and what it brings dropped, and it ends once the requests kept are answered.
    size_t max_read_ahead = 64 * 1024;
    size_t worker_threads = 8;
    int listen_backlog = 512;
};

struct HttpRequestHead {
    std::string method;
    std::string path;   // the target without its query
    std::string query;  // after "?", undecoded
    HttpHeaders headers;  // names in lower case
    size_t content_length = 0;

    // The first value of a header (name in any case); empty when absent.
    std::string header(std::string_view name) const;
    // A query parameter, percent-decoded; empty when absent.
    std::string query_value(std::string_view name) const;
};

struct HttpServerResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    HttpHeaders headers;
    std::string body;
};

// What the server decides once a request's head is in.
struct HeadVerdict {
    std::optional<HttpServerResponse> refusal;  // answered at once, the body unread, the connection closed
    size_t body_limit = 0;                // larger bodies are refused with 413
    // With a refusal: the body is read and dropped first (never held), then the refusal
    // answers and the connection stays, so a client that sends its body before it reads
    // (a browser's fetch) gets the answer, not a reset connection.
    bool refuse_after_body = false;
    // Kept while the request lives: from its head through its body to the last copy of its
    // exchange (a reply channel still held by a command), or until the connection ends
    // before the body is in. The caller's accounting of what its requests hold.
    std::shared_ptr<void> hold;
};

// A piece of an open stream, framed once: sent to any number of streams, its bytes are
// held once, however many streams still hold it.
class StreamPiece {
public:
    explicit StreamPiece(std::string_view bytes);  // not empty: an empty chunk would end the stream
    // What a stream holding it counts: the piece with its chunk frame.
    size_t size() const { return framed_->size(); }

private:
    friend class HttpExchange;
    std::shared_ptr<const std::string> framed_;
};

class HttpExchange {
public:
    struct State;
    explicit HttpExchange(std::shared_ptr<State> state);

    // The answer to the request; only the first answer counts.
    void reply(HttpServerResponse response) const;
    // Answers with a chunked 200 that stays open: `send` adds to it, from any thread.
    void open_stream(std::string content_type, HttpHeaders headers) const;
    // One piece of an open stream; false once the connection is gone, or when the piece
    // would take what the stream holds past its backlog: the stream is cut then.
    bool send(const StreamPiece& piece) const;
    bool send(std::string_view bytes) const;  // a piece for this stream alone
    bool closed() const;
    // The bytes this stream holds: its pieces sent and not yet handed to the system.
    size_t held_bytes() const;
    // Requested once the client has gone: it closed the connection, or ended its side of
    // it, while its request was with a worker (or the connection failed, or the server
    // stopped). Work for an answer nobody will read may stop there; an answer sent after it
    // still goes out, for a client that only ended its sending.
    std::stop_token client_gone() const;

private:
    std::shared_ptr<State> state_;
};

struct HttpServerHandlers {
    // On the server's thread, with the head only: must not block.
    std::function<HeadVerdict(const HttpRequestHead&)> on_head;
    // On a worker thread, with the whole body.
    std::function<void(const HttpRequestHead&, std::string body, HttpExchange exchange)> on_request;
};

class HttpServer {
public:
    HttpServer(HttpServerLimits limits, HttpServerHandlers handlers);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds `host` (an IPv4 address) and `port` (0: a free one); the port bound.
    Result<int> bind(const std::string& host, int port);
    // Serves until `stop`; answers still owed get `stop_grace` to be sent.
    void run();
    // Any thread, before or during `run`.
    void stop();

    struct Impl;  // opaque: the connections' thread and what other threads hand to it

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrun::platform
