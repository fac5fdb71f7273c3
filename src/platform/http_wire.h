#pragma once
// HTTP/1.1 as the server (`http_server.h`) reads and writes it, apart from any socket: a
// reader fed a connection's bytes as they arrive, which gives each request's head, then
// its body, or the answer refusing the request; and the bytes of answers and streams.
// No I/O, no clock, no system header: every way a client can cut up or garble a request
// can be fed to it directly, and each system's event loop shares it.
//
//   RequestReader reader(limits.max_head_bytes);
//   reader.feed(received);
//   auto head = reader.read_head();            // nothing yet, a head, or a refusal
//   ...                                        // on_head's verdict: head_refusal
//   auto body = reader.read_body(head->head.content_length);
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace kestrun::platform::http_wire {

// A request's head and what it asks of the connection.
struct RequestHead {
    HttpRequestHead head;
    bool keep_alive = true;       // HTTP/1.1 unless "Connection: close"; 1.0 only with "keep-alive"
    bool wants_go_ahead = false;  // a body announced with "Expect: 100-continue"
};

// Reads one request at a time from a connection's bytes. Bytes beyond a request stay for
// the next one.
class RequestReader {
public:
    explicit RequestReader(size_t max_head_bytes) : max_head_bytes_(max_head_bytes) {}

    void feed(std::string_view bytes) { input_.append(bytes); }
    // Bytes fed and not yet taken: the rest of a request, or the start of the next one.
    bool has_input() const { return !input_.empty(); }
    size_t input_size() const { return input_.size(); }
    // Drops what was fed and not taken (after a refusal).
    void discard();

    // The next request's head, taken from the input with its blank line, or the answer
    // refusing the request: 431 for a head longer than allowed (as soon as that many bytes
    // came without a blank line), 400 for a malformed one, 501 for "Transfer-Encoding"
    // (bodies come with Content-Length only). Nothing while the head is incomplete.
    std::optional<std::expected<RequestHead, HttpServerResponse>> read_head();
    // Room for a body of `length` bytes, so that it is read into one buffer that grows no
    // more (the caller has accepted that length).
    void expect_body(size_t length);
    // A body of `length` bytes, taken from the input once they are all in: the buffer it
    // was read into, not a copy.
    std::optional<std::string> read_body(size_t length);
    // Drops up to `length` bytes of the input (a body read only to be refused); how many.
    size_t drop(size_t length);

private:
    size_t max_head_bytes_;
    std::string input_;
    size_t searched_ = 0;  // bytes of `input_` known to hold no blank line
};

// The answer refusing a request once its head is in: the server's own refusal, else 413
// for a body larger than the verdict allows. Nothing: the body is read.
std::optional<HttpServerResponse> head_refusal(const HttpRequestHead& head, HeadVerdict verdict);

// The answers the server words itself, as plain text.
HttpServerResponse plain_response(int status, std::string text);
HttpServerResponse internal_error();  // 500, a handler threw

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kGoAhead = "HTTP/1.1 100 Continue\r\n\r\n";

// A whole answer: status line, Content-Type, the headers, Content-Length, and
// "Connection: close" when `close`; then the body.
std::string response_bytes(const HttpServerResponse& response, bool close);
// The head of a chunked 200 that stays open.
std::string stream_head_bytes(const std::string& content_type, const HttpHeaders& headers);
// One chunk of an open stream; `bytes` must not be empty (an empty chunk ends the stream).
std::string chunk_bytes(std::string_view bytes);

}  // namespace kestrun::platform::http_wire
