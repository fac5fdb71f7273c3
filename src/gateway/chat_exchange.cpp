/*
 * Turns a chat call into a POST to the loopback gateway and sends it for both the whole and the
 * streamed reply. prepare_chat builds the body and picks the token, and chat_request makes a fresh
 * request from that for every attempt. send_with_attempts runs the caller's send function and
 * decides from the error's text whether to repeat it, so the wording in transport_error and the
 * phrases in is_refusal belong together. ErrorBodyStart collects a bounded piece of an error
 * answer, with state that belongs to a single attempt.
 */
#include "gateway/chat_exchange.h"

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text_format.h"
#include "gateway/timings.h"
#include "gateway/token.h"
#include "platform/process.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/secrets.h"
#include "shell/settings.h"

namespace kestrun::gateway {

namespace {

// The token's length in characters, never its characters.
std::string token_shown(const std::optional<std::string>& token) {
    if (!token) return "None";
    size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é", the two bytes C3 A9, counts as one.
    for (unsigned char byte : *token)
        if ((byte & 0xC0) != 0x80) ++characters;
    return fmt::format("Some({})", characters);
}

// The messages are written back from their parsed form, so members other than role and content do
// not reach the gateway.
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
    // A token the caller passed goes out whatever the port is; even an empty one counts as passed
    // and keeps the stored token from being read.
    if (call.gateway_token) return call.gateway_token;
    // The page names the port: whatever listens on another one never sees the stored token.
    if (!is_known_gateway_port(call.port)) {
        debug_log(fmt::format("[Gateway] Port {} is not a known gateway port: the stored token is not sent", call.port));
        return std::nullopt;
    }
    return read_gateway_token();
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

}  // namespace

Result<PreparedChat> prepare_chat(const ChatCall& call, bool stream) {
    PreparedChat prepared;
    prepared.session_key = call.session_key.value_or("main");
    // Read before the token, so that unreadable messages end the call before any port or stored
    // token is looked up.
    prepared.body = TRY(request_body(call, stream));
    prepared.token = resolve_token(call);
    debug_log(fmt::format("[Gateway] Token found: {}", token_shown(prepared.token)));
    prepared.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", call.port);
    return prepared;
}

platform::HttpRequest chat_request(const PreparedChat& prepared) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = prepared.url;
    request.headers.emplace_back("Content-Type", "application/json");
    if (prepared.token) request.headers.emplace_back("Authorization", "Bearer " + *prepared.token);
    request.headers.emplace_back("x-drumvale-session-key", prepared.session_key);
    request.headers.emplace_back("Expect", "");  // no "100-continue" round before the body
    request.body = prepared.body;
    request.schemes = platform::HttpSchemes::Http;
    request.proxy = platform::HttpProxy::Never;
    request.limits.connect = gateway_timings().chat_connect;
    return request;
}

std::string transport_error(const platform::HttpError& error) {
    // This prefix is one of the phrases is_refusal looks for, so the retry does not depend on how
    // the system words the error.
    if (error.kind == platform::HttpFailure::Refused)
        return "error trying to connect: " + platform::os_error_text(ECONNREFUSED);
    return error.text;
}

Status send_with_attempts(const std::function<ChatAttempt()>& send, const std::function<void(int)>& log_refusal) {
    std::string last_error;
    // With every attempt refused, `send` runs four times, with log_refusal(1), (2) and (3) and a
    // pause between; the fourth refusal goes straight to the error.
    for (int attempt = 0; attempt <= 3; ++attempt) {
        ChatAttempt outcome = send();
        // Any answer ends the attempts, an error status included; the caller judges the status.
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

bool ErrorBodyStart::take(std::string_view piece) {
    if (cut_) return false;
    // Cannot wrap below zero: until cut_ is set, kept_ holds at most kErrorBodyKeep bytes. With
    // 4000 kept, room is 96: a piece of 1000 adds 608 bytes and sets cut_, while one of exactly 96
    // fits and the transfer goes on.
    const size_t room = kErrorBodyKeep - kept_.size();
    // A little past the bound too, so that a secret the cut splits is masked whole first.
    kept_.append(piece.substr(0, room + kErrorBodyLookAhead));
    if (piece.size() > room) cut_ = true;
    return !cut_;
}

std::string ErrorBodyStart::text() const {
    // The gateway's own words may quote a secret: masked before they are cut.
    const std::string masked = mask_secrets(kept_);
    std::string_view bytes = masked;
    if (!cut_) return platform::utf8_lossy(bytes);
    bytes = bytes.substr(0, kErrorBodyKeep);
    // Dropped before the decoding, which would otherwise put a replacement character in front of
    // the cut mark.
    bytes.remove_suffix(utf8_incomplete_tail(bytes));
    return platform::utf8_lossy(bytes) + std::string(kErrorBodyCutMark);
}

uint64_t chat_reply_limit() { return settings::number("CHAT_REPLY_MAX_BYTES", settings::IfZero::UseDefault); }

std::string stream_line_too_long_error(uint64_t limit) {
    return fmt::format("Stream error: a line of the reply is longer than {}, the most the panel reads", size_text(limit));
}

std::string reply_too_large_error(uint64_t limit) {
    return fmt::format("Failed to parse gateway response: the reply is larger than {}, the most the panel reads",
                       size_text(limit));
}

}  // namespace kestrun::gateway
