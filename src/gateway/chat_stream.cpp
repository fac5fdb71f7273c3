// send_to_gateway_stream: the reply read as server-sent events and passed to the page
// piece by piece as it arrives.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/text_format.h"
#include "gateway/chat.h"
#include "gateway/chat_exchange.h"
#include "gateway/stream_parser.h"
#include "gateway/timings.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

// The error of a streamed reply that ended without its final mark.
constexpr const char* kStreamCutOff = "Gateway stream ended before the reply was complete";

// The longest line of a streamed reply the panel reads: the reply limit, and no more than
// one event carries to the page, so a piece that is read is one the page can be sent.
size_t stream_line_limit() {
    return static_cast<size_t>(std::min<uint64_t>(chat_reply_limit(), kLongestEventBytes));
}

// What one attempt leaves behind once something answered.
struct StreamReading {
    long status = 0;
    ErrorBodyStart error_body;  // the start of a non-2xx answer's body
    bool body_ok = true;        // the body was read to its end, or to where the panel stopped it
    std::string read_error;
    bool timed_out = false;
    StreamParser parser{stream_line_limit()};
};

// The events of one streamed reply, sent to the page through the calling window, and what
// the relay held on their way.
class StreamRelay {
public:
    StreamRelay(const App& app, const std::string& message_id, RelayWatch* watch)
        : app_(app), message_id_(message_id), watch_(watch) {}

    const std::string& message_id() const { return message_id_; }

    void held(size_t bytes) const {
        if (watch_ != nullptr) watch_->held(bytes);
    }

    // A piece of a 2xx body: each piece of text goes to the page as it comes, none is kept
    // here. False once the reply is complete (nothing after its final mark counts), one of
    // its lines went past the limit, or a piece was too large to reach the page (the rest
    // is not read).
    bool relay(StreamParser& parser, std::string_view piece) const {
        const auto events = parser.feed(piece);
        held(parser.largest_held());
        for (const auto& event : events) {
            held(event.text.size());
            if (!send(event)) {
                refused_ = true;
                return false;
            }
        }
        return !parser.done() && !parser.line_too_long();
    }

    // A piece was refused by the page's events (longer than one event carries): the page
    // did not get it, so the reply is not whole.
    bool refused() const { return refused_; }

    // The one event with done true; `error` when the reply failed.
    void final_event(const std::optional<std::string>& error) const {
        app_.emit("gateway-stream-chunk", chunk_payload("", true, error));
    }

private:
    // False when the page's events refused the event (too large to carry).
    bool send(const StreamEvent& event) const {
        switch (event.kind) {
            case StreamEvent::Kind::Chunk:
                return app_.emit("gateway-stream-chunk", chunk_payload(event.text, false, std::nullopt));
            case StreamEvent::Kind::Ping:
                return app_.emit("gateway-stream-ping", chunk_payload(event.text, false, std::nullopt));
            case StreamEvent::Kind::Done:
                final_event(std::nullopt);
                break;
        }
        return true;
    }

    // The StreamChunk payload of both events, its members in this order.
    ordered_json chunk_payload(const std::string& chunk, bool done, const std::optional<std::string>& error) const {
        ordered_json payload;
        payload["message_id"] = message_id_;
        payload["chunk"] = chunk;
        payload["done"] = done;
        payload["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
        return payload;
    }

    const App& app_;
    const std::string& message_id_;
    RelayWatch* watch_;
    mutable bool refused_ = false;
};

// The transport error of an attempt that got no status line.
std::string unanswered_stream_error(const platform::HttpError& error) {
    if (error.kind != platform::HttpFailure::NoHead) return transport_error(error);
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(gateway_timings().stream_headers);
    return fmt::format("no response from the gateway within {} seconds", limit.count());
}

// One attempt: the request sent and its answer read into `r`, the text relayed as it comes.
ChatAttempt read_stream(const PreparedChat& prepared, const StreamRelay& relay, StreamReading& r) {
    const auto timings = gateway_timings();
    auto request = chat_request(prepared);
    request.limits.head = timings.stream_headers;
    request.limits.idle = timings.stream_idle;
    platform::HttpStreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpHead& head) {
        r.status = head.status;
        return true;
    };
    handlers.on_body = [&](std::string_view piece) {
        relay.held(piece.size());
        if (!is_http_success(r.status)) return r.error_body.take(piece);  // false: enough of an error page
        return relay.relay(r.parser, piece);
    };
    auto end = platform::http_stream(request, handlers);
    r.status = end ? end->status : end.error().status;
    if (!end && r.status == 0) return {false, unanswered_stream_error(end.error())};
    if (!end) {
        switch (end.error().kind) {
            case platform::HttpFailure::Idle: r.timed_out = true; break;
            case platform::HttpFailure::Cancelled: break;  // stopped by the panel: the final mark, or enough of an error
            default:
                r.body_ok = false;
                r.read_error = transport_error(end.error());
        }
    }
    return {true, {}};
}

// A reply that ends in failure: its final event carries the error, and so does the answer.
SendResult failed_stream(const StreamRelay& relay, const std::string& error) {
    relay.final_event(error);
    return SendResult{false, std::nullopt, error};
}

// The answer once the gateway answered: the stream's end decides it.
SendResult stream_outcome(const StreamRelay& relay, const StreamReading& r) {
    debug_log(fmt::format("[Gateway] HTTP response status={}, message_id={}", http_status_text(r.status),
                          relay.message_id()));
    if (!is_http_success(r.status)) {
        const std::string text = r.body_ok && !r.timed_out ? r.error_body.text() : "Unknown error";
        return failed_stream(relay, fmt::format("Gateway returned {}: {}", http_status_text(r.status), text));
    }
    if (relay.refused()) {
        debug_log(fmt::format("[Gateway] Stream piece larger than an event carries ({} bytes), message_id={}",
                              kLongestEventBytes, relay.message_id()));
        return failed_stream(relay, fmt::format("Stream error: a piece of the reply is larger than {}, the most the "
                                                "page receives",
                                                size_text(kLongestEventBytes)));
    }
    // The text went to the page piece by piece; the answer does not carry it again.
    if (r.parser.done()) return SendResult{true, std::nullopt, std::nullopt};
    if (r.parser.line_too_long()) {
        debug_log(fmt::format("[Gateway] Stream line longer than {} bytes, message_id={}", r.parser.line_limit(),
                              relay.message_id()));
        return failed_stream(relay, stream_line_too_long_error(r.parser.line_limit()));
    }
    if (r.timed_out) {
        debug_log(fmt::format("[Gateway] Stream timed out (no data for 5min), message_id={}", relay.message_id()));
        return failed_stream(relay, "Stream timed out: no data received for 300 seconds");
    }
    const uint64_t text_bytes = r.parser.text_bytes();
    if (!r.body_ok && text_bytes == 0) return failed_stream(relay, fmt::format("Stream error: {}", r.read_error));
    // The body ended, or broke off, before the reply's final mark: the pieces already sent
    // stay with the interface, but the reply is not complete and must not pass for one.
    debug_log(fmt::format("[Gateway] Stream ended before its final mark, message_id={}, content_len={}, read_error={}",
                          relay.message_id(), text_bytes, r.body_ok ? "none" : r.read_error));
    return failed_stream(relay, kStreamCutOff);
}

}  // namespace

Result<SendResult> send_to_gateway_stream(const App& app, const ChatCall& call, const std::string& message_id,
                                          RelayWatch* watch) {
    debug_log(fmt::format("[Gateway] send_to_gateway_stream called with port={}, message_id={}, session_key={}", call.port,
                          message_id, call.session_key.value_or("main")));
    const auto prepared = TRY(prepare_chat(call, true));
    const StreamRelay relay(app, message_id, watch);
    std::unique_ptr<StreamReading> reading;
    TRY(send_with_attempts(
        [&] {
            reading = std::make_unique<StreamReading>();
            return read_stream(prepared, relay, *reading);
        },
        [&](int attempt) {
            debug_log(fmt::format("[Gateway] Connection refused (attempt {}/{}), retrying in 3s... message_id={}", attempt, 4,
                                  message_id));
        }));
    return stream_outcome(relay, *reading);
}

}  // namespace kestrun::gateway
