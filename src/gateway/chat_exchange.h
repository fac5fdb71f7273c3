#pragma once
// The road both chat commands share (chat.cpp, chat_stream.cpp): the request built from
// the call, the attempts, and what an answer may cost the panel. Not for other areas.
//
// Every answer is read under a bound, whatever the gateway sends: a non-2xx answer keeps
// the start of its body for the error text (ErrorBodyStart), a whole reply stops at the
// reply limit (chat_reply_limit), a streamed reply passes on piece by piece. Past a bound
// the transfer is ended, not read to its end and cut afterwards.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "gateway/chat.h"
#include "platform/http_client.h"

namespace kestrun::gateway {

// What a call sends once its arguments were read.
struct PreparedChat {
    std::string session_key;
    std::optional<std::string> token;
    std::string body;  // the ChatRequest as JSON
    std::string url;
};

// The request body (stream true or false), the token and the "[Gateway] Token found" log
// line. "Failed to parse messages: {}" when the messages cannot be read.
Result<PreparedChat> prepare_chat(const ChatCall& call, bool stream);

// The POST of the prepared call with the connect limit; the caller adds the limits of
// its kind of exchange.
platform::HttpRequest chat_request(const PreparedChat& prepared);

// The text of a failed transfer; a refused connection says so in the words callers match.
std::string transport_error(const platform::HttpError& error);

struct ChatAttempt {
    bool responded = false;
    std::string error;  // the transport error when nothing answered
};

// Up to four attempts; only a refused connection is tried again (after a pause, and
// `log_refusal` with the attempt number first), since anything later may have reached
// the gateway. "Failed to send request to gateway: {}" when nothing answered.
Status send_with_attempts(const std::function<ChatAttempt()>& send, const std::function<void(int)>& log_refusal);

// The most of a non-2xx answer's body that is kept for its error text.
inline constexpr size_t kErrorBodyKeep = 4096;
// Kept past kErrorBodyKeep from the piece that crosses it, for the masking before the cut.
inline constexpr size_t kErrorBodyLookAhead = 512;
// Ends an error text whose body went on past what was kept.
inline constexpr std::string_view kErrorBodyCutMark = "… (cut)";

// The start of a non-2xx answer's body. Feed it the pieces as they come: once the body
// goes past kErrorBodyKeep bytes `take` answers false and the caller ends the transfer,
// so an error page of any size costs the panel these few bytes.
class ErrorBodyStart {
public:
    // Keeps what fits; false once the body went past it.
    bool take(std::string_view piece);
    // The kept bytes as text, the registered secrets masked (before the cut), invalid UTF-8
    // replaced, a character the cut split dropped, ended by kErrorBodyCutMark when the body
    // went on.
    std::string text() const;

private:
    std::string kept_;
    bool cut_ = false;
};

// The largest whole reply send_to_gateway reads (the setting CHAT_REPLY_MAX_BYTES).
uint64_t chat_reply_limit();
// The error of a whole reply past that limit.
std::string reply_too_large_error(uint64_t limit);
// The error of a streamed reply with one line past that limit (its text went out before).
std::string stream_line_too_long_error(uint64_t limit);

}  // namespace kestrun::gateway
