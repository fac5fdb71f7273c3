#include "gateway/chat.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/json_limits.h"
#include "base/json_shape.h"
#include "base/text_format.h"
#include "gateway/sandbox_services.h"
#include "gateway/stop.h"
#include "gateway/stream_parser.h"
#include "gateway/timings.h"
#include "gateway/token.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

// Chat texts name a found value in their own wording (strings as they are, every number
// an integer); the interface shows them unchanged.
constexpr auto kWording = shape::Wording::Loose;

// The error of a streamed reply that ended without its final mark.
constexpr const char* kStreamCutOff = "Gateway stream ended before the reply was complete";

Result<ordered_json> read_chat_message(const json& item) {
    const json* role = nullptr;
    const json* content = nullptr;
    if (item.is_object()) {
        role = TRY(shape::required_member(item, "role"));
        content = TRY(shape::required_member(item, "content"));
    } else if (item.is_array()) {
        if (item.size() < 2) return fail(shape::invalid_length(item.size(), "struct ChatMessage with 2 elements"));
        role = &item[0];
        content = &item[1];
    } else {
        return fail(shape::invalid_type(item, "struct ChatMessage", kWording));
    }
    ordered_json message;
    message["role"] = TRY(shape::read_string(*role, kWording));
    message["content"] = TRY(shape::read_string(*content, kWording));
    return message;
}

// The gateway's reply: its error's message, or the first choice's content.
Result<SendResult> read_chat_reply(const json& reply) {
    TRY(shape::expect_struct(reply, "ChatResponse", kWording));
    if (const json* error = shape::optional_member(reply, "error")) {
        TRY(shape::expect_struct(*error, "ChatError", kWording));
        const json* message = TRY(shape::required_member(*error, "message"));
        return SendResult{false, std::nullopt, TRY(shape::read_string(*message, kWording))};
    }
    const json* choices = shape::optional_member(reply, "choices");
    if (choices == nullptr) return SendResult{false, std::nullopt, "No choices in response"};
    TRY(shape::expect_sequence(*choices, kWording));
    std::optional<std::string> content;
    for (size_t i = 0; i < choices->size(); ++i) {
        const json& choice = (*choices)[i];
        TRY(shape::expect_struct(choice, "Choice", kWording));
        const json* message = TRY(shape::required_member(choice, "message"));
        TRY(shape::expect_struct(*message, "ChatMessageResponse", kWording));
        auto text = TRY(shape::optional_string(*message, "content", kWording));
        if (i == 0) content = std::move(text);
    }
    return SendResult{true, content.value_or("No response"), std::nullopt};
}

// The token's length in characters, never its characters.
std::string token_shown(const std::optional<std::string>& token) {
    if (!token) return "None";
    size_t characters = 0;
    for (unsigned char byte : *token)
        if ((byte & 0xC0) != 0x80) ++characters;
    return fmt::format("Some({})", characters);
}

struct Prepared {
    std::string session_key;
    std::optional<std::string> token;
    std::string body;
};

Result<std::string> request_body(const ChatCall& call, bool stream) {
    auto messages = parse_chat_messages(call.messages);
    if (!messages) return fail(messages.error());
    ordered_json body;
    body["model"] = "auto";
    body["messages"] = std::move(*messages);
    body["stream"] = stream;
    return body.dump();
}

std::optional<std::string> resolve_token(const ChatCall& call) {
    if (call.gateway_token) return call.gateway_token;
    // The page names the port: whatever listens on another one never sees the stored token.
    if (!is_known_gateway_port(call.port)) {
        debug_log(fmt::format("[Gateway] Port {} is not a known gateway port: the stored token is not sent", call.port));
        return std::nullopt;
    }
    return read_gateway_token();
}

// The request to the chat endpoint; the caller adds the limits of its kind of exchange.
platform::HttpRequest chat_request(const Prepared& p, const std::string& url) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    if (p.token) request.headers.emplace_back("Authorization", "Bearer " + *p.token);
    request.headers.emplace_back("x-drumvale-session-key", p.session_key);
    request.headers.emplace_back("Expect", "");  // no "100-continue" round before the body
    request.body = p.body;
    request.schemes = platform::HttpSchemes::Http;
    request.proxy = platform::HttpProxy::Never;
    request.limits.connect = gateway_timings().chat_connect;
    return request;
}

// The text of a failed transfer; a refused connection says so in the words callers match.
std::string transport_error(const platform::HttpError& error) {
    if (error.kind == platform::HttpFailure::Refused)
        return "error trying to connect: " + platform::os_error_text(ECONNREFUSED);
    return error.text;
}

bool is_refusal(const std::string& text) {
    for (const char* phrase :
         {"os error 10061", "Connection refused", "tcp connect error", "error trying to connect", "ECONNREFUSED"})
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

void pause_before_retry() {
    const auto timings = gateway_timings();
    platform::BlockingSection blocking;
    if (timings.chat_retry_wait) return timings.chat_retry_wait(timings.chat_retry_pause);
    std::this_thread::sleep_for(timings.chat_retry_pause);
}

struct Attempt {
    bool responded = false;
    std::string error;  // the transport error when nothing answered
};

// Up to four attempts; only a refused connection is tried again (after a pause), since
// anything later may have reached the gateway.
template <class Send>
Result<void> with_attempts(Send send, const std::function<void(int)>& log_refusal) {
    std::string last_error;
    for (int attempt = 0; attempt <= 3; ++attempt) {
        Attempt outcome = send();
        if (outcome.responded) return {};
        last_error = outcome.error;
        if (!is_refusal(last_error)) break;
        if (attempt < 3) {
            log_refusal(attempt + 1);
            pause_before_retry();
        }
    }
    return fail(fmt::format("Failed to send request to gateway: {}", last_error));
}

std::string url_for(uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1/chat/completions", port); }

ordered_json stream_chunk(const std::string& message_id, const std::string& chunk, bool done,
                          const std::optional<std::string>& error) {
    ordered_json payload;
    payload["message_id"] = message_id;
    payload["chunk"] = chunk;
    payload["done"] = done;
    payload["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return payload;
}

}  // namespace

bool is_known_gateway_port(uint16_t port) {
    if (port == kGatewayPort) return true;  // the native gateway, and the sandbox's forwarded port
    auto services = sandbox_services();
    if (const auto vm = services->vm_status(); vm.running && vm.port == port) return true;
    auto containers = services->list_gateway_containers();
    if (!containers) return false;
    for (const auto& container : *containers) {
        if (container.host_port == port) return true;
    }
    return false;
}

ordered_json SendResult::to_json() const {
    ordered_json out;
    out["success"] = success;
    out["response"] = response ? ordered_json(*response) : ordered_json(nullptr);
    out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return out;
}

Result<ordered_json> parse_chat_messages(const std::string& text) {
    auto parsed = parse_json_limited(text);
    if (!parsed) return fail(fmt::format("Failed to parse messages: {}", parsed.error()));
    json value = std::move(*parsed);
    if (auto listed = shape::expect_sequence(value, kWording); !listed)
        return fail(fmt::format("Failed to parse messages: {}", listed.error()));
    ordered_json messages = ordered_json::array();
    for (const auto& item : value) {
        auto message = read_chat_message(item);
        if (!message) return fail(fmt::format("Failed to parse messages: {}", message.error()));
        messages.push_back(std::move(*message));
    }
    return messages;
}

Result<SendResult> send_to_gateway(const ChatCall& call) {
    Prepared p;
    p.session_key = call.session_key.value_or("main");
    debug_log(fmt::format("[Gateway] send_to_gateway called with port={}, session_key={}", call.port, p.session_key));
    auto body = request_body(call, false);
    if (!body) return fail(body.error());
    p.body = std::move(*body);
    p.token = resolve_token(call);
    debug_log(fmt::format("[Gateway] Token found: {}", token_shown(p.token)));

    const auto url = url_for(call.port);
    long status = 0;
    std::string reply;
    std::optional<std::string> read_error;  // the answer came but its body could not be read
    auto sent = with_attempts(
        [&]() -> Attempt {
            auto request = chat_request(p, url);
            request.limits.total = gateway_timings().chat_request;
            auto answer = platform::http_request(request);
            status = answer ? answer->head.status : answer.error().status;
            if (!answer && status == 0) return {false, transport_error(answer.error())};
            reply = answer ? std::move(answer->body) : std::string();
            read_error = answer ? std::nullopt : std::optional(answer.error().summary);
            return {true, {}};
        },
        [&](int attempt) {
            debug_log(fmt::format("[Gateway] Connection refused (attempt {}/{}), retrying in 3s...", attempt, 4));
        });
    if (!sent) return fail(sent.error());

    if (status < 200 || status > 299) {
        const std::string text = !read_error ? platform::utf8_lossy(reply) : "Unknown error";
        return SendResult{false, std::nullopt,
                          fmt::format("Gateway returned {}: {}", http_status_text(status), text)};
    }
    if (read_error) return fail(fmt::format("Failed to parse gateway response: {}", *read_error));
    auto reply_json = parse_json_limited(reply);
    if (!reply_json) return fail(fmt::format("Failed to parse gateway response: {}", reply_json.error()));
    json parsed = std::move(*reply_json);
    auto result = read_chat_reply(parsed);
    if (!result) return fail(fmt::format("Failed to parse gateway response: {}", result.error()));
    return result;
}

Result<SendResult> send_to_gateway_stream(const App& app, const ChatCall& call, const std::string& message_id,
                                          RelayWatch* watch) {
    Prepared p;
    p.session_key = call.session_key.value_or("main");
    debug_log(fmt::format("[Gateway] send_to_gateway_stream called with port={}, message_id={}, session_key={}", call.port,
                          message_id, p.session_key));
    auto body = request_body(call, true);
    if (!body) return fail(body.error());
    p.body = std::move(*body);
    p.token = resolve_token(call);
    debug_log(fmt::format("[Gateway] Token found: {}", token_shown(p.token)));

    const auto timings = gateway_timings();
    const auto url = url_for(call.port);
    auto final_event = [&](const std::optional<std::string>& error) {
        app.emit("gateway-stream-chunk", stream_chunk(message_id, "", true, error));
    };

    // What one attempt leaves behind once something answered.
    struct Reading {
        long status = 0;
        std::string error_body;  // body of a non-2xx answer
        bool body_ok = true;     // the body was read to its end
        std::string read_error;
        bool timed_out = false;
        StreamParser parser;
    };
    std::unique_ptr<Reading> reading;

    auto sent = with_attempts(
        [&]() -> Attempt {
            reading = std::make_unique<Reading>();
            Reading& r = *reading;
            auto request = chat_request(p, url);
            request.limits.head = timings.stream_headers;
            request.limits.idle = timings.stream_idle;
            platform::HttpStreamHandlers handlers;
            handlers.on_head = [&](const platform::HttpHead& head) {
                r.status = head.status;
                return true;
            };
            handlers.on_body = [&](std::string_view piece) {
                if (watch != nullptr) watch->held(piece.size());
                if (r.status < 200 || r.status > 299) {
                    r.error_body.append(piece);
                    return true;
                }
                // Each piece of text goes to the page as it comes; none is kept here.
                const auto events = r.parser.feed(piece);
                if (watch != nullptr) watch->held(r.parser.largest_held());
                for (const auto& event : events) {
                    if (watch != nullptr) watch->held(event.text.size());
                    switch (event.kind) {
                        case StreamEvent::Kind::Chunk:
                            app.emit("gateway-stream-chunk", stream_chunk(message_id, event.text, false, std::nullopt));
                            break;
                        case StreamEvent::Kind::Ping:
                            app.emit("gateway-stream-ping", stream_chunk(message_id, event.text, false, std::nullopt));
                            break;
                        case StreamEvent::Kind::Done:
                            app.emit("gateway-stream-chunk", stream_chunk(message_id, "", true, std::nullopt));
                            break;
                    }
                }
                return !r.parser.done();  // the reply is complete; nothing after its final mark counts
            };
            auto end = platform::http_stream(request, handlers);
            r.status = end ? end->status : end.error().status;
            if (!end && r.status == 0) {
                if (end.error().kind == platform::HttpFailure::NoHead)
                    return {false, fmt::format("no response from the gateway within {} seconds",
                                               std::chrono::duration_cast<std::chrono::seconds>(timings.stream_headers).count())};
                return {false, transport_error(end.error())};
            }
            if (!end) {
                switch (end.error().kind) {
                    case platform::HttpFailure::Idle: r.timed_out = true; break;
                    case platform::HttpFailure::Cancelled: break;  // stopped at the final mark
                    default:
                        r.body_ok = false;
                        r.read_error = transport_error(end.error());
                }
            }
            return {true, {}};
        },
        [&](int attempt) {
            debug_log(fmt::format("[Gateway] Connection refused (attempt {}/{}), retrying in 3s... message_id={}", attempt, 4,
                                  message_id));
        });
    if (!sent) return fail(sent.error());

    Reading& r = *reading;
    debug_log(fmt::format("[Gateway] HTTP response status={}, message_id={}", http_status_text(r.status),
                          message_id));
    if (r.status < 200 || r.status > 299) {
        const std::string text = r.body_ok && !r.timed_out ? platform::utf8_lossy(r.error_body) : "Unknown error";
        const auto error = fmt::format("Gateway returned {}: {}", http_status_text(r.status), text);
        final_event(error);
        return SendResult{false, std::nullopt, error};
    }
    // The text went to the page piece by piece; the answer does not carry it again.
    const uint64_t text_bytes = r.parser.text_bytes();
    if (r.parser.done()) return SendResult{true, std::nullopt, std::nullopt};
    if (r.timed_out) {
        debug_log(fmt::format("[Gateway] Stream timed out (no data for 5min), message_id={}", message_id));
        const std::string error = "Stream timed out: no data received for 300 seconds";
        final_event(error);
        return SendResult{false, std::nullopt, error};
    }
    if (!r.body_ok && text_bytes == 0) {
        const auto error = fmt::format("Stream error: {}", r.read_error);
        final_event(error);
        return SendResult{false, std::nullopt, error};
    }
    // The body ended, or broke off, before the reply's final mark: the pieces already sent
    // stay with the interface, but the reply is not complete and must not pass for one.
    debug_log(fmt::format("[Gateway] Stream ended before its final mark, message_id={}, content_len={}, read_error={}",
                          message_id, text_bytes, r.body_ok ? "none" : r.read_error));
    const std::string error = kStreamCutOff;
    final_event(error);
    return SendResult{false, std::nullopt, error};
}

}  // namespace kestrun::gateway
