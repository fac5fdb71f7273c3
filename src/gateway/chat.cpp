#include "gateway/chat.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "gateway/stream_parser.h"
#include "gateway/timings.h"
#include "gateway/token.h"
#include "install/install_text.h"
#include "platform/process.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/json_shape.h"
#include "shell/logs.h"

namespace kestrun {

namespace {

using Clock = std::chrono::steady_clock;

// Chat texts name a found value in their own wording (strings as they are, every number
// an integer); the interface shows them unchanged.
constexpr auto kWording = shape::Wording::Loose;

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
    return read_gateway_token();
}

// One easy handle set up for the chat endpoint; the caller adds the transfer specifics.
struct Request {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    Request(const ChatCall& call, const Prepared& p, const std::string& url) {
        static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)global;
        curl = curl_easy_init();
        if (curl == nullptr) return;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        if (p.token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *p.token).c_str());
        headers = curl_slist_append(headers, ("x-drumvale-session-key: " + p.session_key).c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(p.body.size()));
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(gateway_timings().chat_connect.count()));
        (void)call;
    }
    ~Request() {
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    // The text of a failed transfer; a refused connection says so in the words callers match.
    std::string error_text(CURLcode code) const {
        long os_errno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
        if (code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED)
            return "error trying to connect: " + platform::os_error_text(ECONNREFUSED);
        if (error[0] != '\0') return error;
        return curl_easy_strerror(code);
    }
};

bool is_refusal(const std::string& text) {
    for (const char* phrase :
         {"os error 10061", "Connection refused", "tcp connect error", "error trying to connect", "ECONNREFUSED"})
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

void pause(std::chrono::milliseconds how_long) {
    platform::BlockingSection blocking;
    std::this_thread::sleep_for(how_long);
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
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
            pause(gateway_timings().chat_retry_pause);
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

ordered_json SendResult::to_json() const {
    ordered_json out;
    out["success"] = success;
    out["response"] = response ? ordered_json(*response) : ordered_json(nullptr);
    out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return out;
}

Result<ordered_json> parse_chat_messages(const std::string& text) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::parse_error& e) {
        return fail(fmt::format("Failed to parse messages: {}", e.what()));
    }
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
    CURLcode read_result = CURLE_OK;
    auto sent = with_attempts(
        [&]() -> Attempt {
            Request request(call, p, url);
            if (request.curl == nullptr) return {false, "curl_easy_init failed"};
            reply.clear();
            curl_easy_setopt(request.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(gateway_timings().chat_request.count()));
            curl_easy_setopt(request.curl, CURLOPT_WRITEFUNCTION, &append_body);
            curl_easy_setopt(request.curl, CURLOPT_WRITEDATA, &reply);
            CURLcode done;
            {
                platform::BlockingSection blocking;
                done = curl_easy_perform(request.curl);
            }
            status = request.status();
            if (status == 0) return {false, request.error_text(done)};
            read_result = done;
            return {true, {}};
        },
        [&](int attempt) {
            debug_log(fmt::format("[Gateway] Connection refused (attempt {}/{}), retrying in 3s...", attempt, 4));
        });
    if (!sent) return fail(sent.error());

    if (status < 200 || status > 299) {
        const std::string text = read_result == CURLE_OK ? platform::utf8_lossy(reply) : "Unknown error";
        return SendResult{false, std::nullopt, fmt::format("Gateway returned {}: {}", http_status_text(status), text)};
    }
    if (read_result != CURLE_OK)
        return fail(fmt::format("Failed to parse gateway response: {}", curl_easy_strerror(read_result)));
    json parsed;
    try {
        parsed = json::parse(reply);
    } catch (const json::exception& e) {
        return fail(fmt::format("Failed to parse gateway response: {}", e.what()));
    }
    auto result = read_chat_reply(parsed);
    if (!result) return fail(fmt::format("Failed to parse gateway response: {}", result.error()));
    return result;
}

Result<SendResult> send_to_gateway_stream(const App& app, const ChatCall& call, const std::string& message_id) {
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

    struct Sink {
        Reading* reading;
        CURL* curl;
        const App* app;
        const std::string* message_id;
        Clock::time_point last_data;
    };

    auto sent = with_attempts(
        [&]() -> Attempt {
            reading = std::make_unique<Reading>();
            Request request(call, p, url);
            if (request.curl == nullptr) return {false, "curl_easy_init failed"};
            Sink sink{reading.get(), request.curl, &app, &message_id, Clock::now()};
            auto write = +[](char* data, size_t size, size_t count, void* target) -> size_t {
                auto* s = static_cast<Sink*>(target);
                const size_t n = size * count;
                s->last_data = Clock::now();
                long status = 0;
                curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
                if (status < 200 || status > 299) {
                    s->reading->error_body.append(data, n);
                    return n;
                }
                for (const auto& event : s->reading->parser.feed(std::string_view(data, n))) {
                    switch (event.kind) {
                        case StreamEvent::Kind::Chunk:
                            s->app->emit("gateway-stream-chunk", stream_chunk(*s->message_id, event.text, false, std::nullopt));
                            break;
                        case StreamEvent::Kind::Ping:
                            s->app->emit("gateway-stream-ping", stream_chunk(*s->message_id, event.text, false, std::nullopt));
                            break;
                        case StreamEvent::Kind::Done:
                            s->app->emit("gateway-stream-chunk", stream_chunk(*s->message_id, "", true, std::nullopt));
                            break;
                    }
                }
                return n;
            };
            curl_easy_setopt(request.curl, CURLOPT_WRITEFUNCTION, write);
            curl_easy_setopt(request.curl, CURLOPT_WRITEDATA, &sink);

            CURLM* multi = curl_multi_init();
            curl_multi_add_handle(multi, request.curl);
            const auto started = Clock::now();
            bool headers_seen = false;
            std::optional<CURLcode> finished;
            std::optional<std::string> abandoned;  // why we stopped waiting before a response
            {
                platform::BlockingSection blocking;
                while (true) {
                    int running = 0;
                    curl_multi_perform(multi, &running);
                    int queued = 0;
                    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                        if (msg->msg == CURLMSG_DONE) finished = msg->data.result;
                    if (finished) break;
                    const auto now = Clock::now();
                    if (!headers_seen && request.status() != 0) {
                        headers_seen = true;
                        sink.last_data = now;
                    }
                    if (!headers_seen) {
                        if (now - started > timings.stream_headers) {
                            abandoned = fmt::format("no response from the gateway within {} seconds",
                                                    std::chrono::duration_cast<std::chrono::seconds>(timings.stream_headers).count());
                            break;
                        }
                    } else if (reading->parser.done()) {
                        break;  // the reply is complete; nothing after its final mark counts
                    } else if (now - sink.last_data > timings.stream_idle) {
                        reading->timed_out = true;
                        break;
                    }
                    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
                }
            }
            reading->status = request.status();
            if (finished && *finished != CURLE_OK && reading->status != 0) {
                reading->body_ok = false;
                reading->read_error = request.error_text(*finished);
            }
            Attempt outcome;
            if (reading->status != 0) {
                outcome.responded = true;
            } else {
                outcome.error = abandoned ? *abandoned : request.error_text(finished.value_or(CURLE_OPERATION_TIMEDOUT));
            }
            curl_multi_remove_handle(multi, request.curl);
            curl_multi_cleanup(multi);
            return outcome;
        },
        [&](int attempt) {
            debug_log(fmt::format("[Gateway] Connection refused (attempt {}/{}), retrying in 3s... message_id={}", attempt, 4,
                                  message_id));
        });
    if (!sent) return fail(sent.error());

    Reading& r = *reading;
    debug_log(fmt::format("[Gateway] HTTP response status={}, message_id={}", http_status_text(r.status), message_id));
    if (r.status < 200 || r.status > 299) {
        const std::string text = r.body_ok && !r.timed_out ? platform::utf8_lossy(r.error_body) : "Unknown error";
        const auto error = fmt::format("Gateway returned {}: {}", http_status_text(r.status), text);
        final_event(error);
        return SendResult{false, std::nullopt, error};
    }
    const std::string& text = r.parser.accumulated();
    if (r.parser.done()) return SendResult{true, text, std::nullopt};
    if (r.timed_out) {
        debug_log(fmt::format("[Gateway] Stream timed out (no data for 5min), message_id={}", message_id));
        const std::string error = "Stream timed out: no data received for 300 seconds";
        final_event(error);
        return SendResult{false, text, error};
    }
    if (!r.body_ok && text.empty()) {
        const auto error = fmt::format("Stream error: {}", r.read_error);
        final_event(error);
        return SendResult{false, text, error};
    }
    if (!r.body_ok)
        debug_log(fmt::format(
            "[Gateway] Stream connection closed after content received (harmless), message_id={}, content_len={}, done_emitted={}",
            message_id, text.size(), false));
    if (text.empty()) {
        // The gateway ended the body without a word and without its final mark.
        const std::string error = "Stream error: the gateway ended the reply without any content";
        final_event(error);
        return SendResult{false, text, error};
    }
    final_event(std::nullopt);
    return SendResult{true, text, std::nullopt};
}

}  // namespace kestrun
