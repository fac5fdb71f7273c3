#pragma once
// Chat with the local gateway through its OpenAI-style chat-completions endpoint: the reply
// in one piece, or streamed to the interface as events while it arrives.
//
// A request is sent again only when the connection was refused: once it may have reached
// the gateway it is never repeated, so the agent cannot act on one message twice.
#include <cstdint>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::gateway {

// The answer of both chat commands.
struct SendResult {
    bool success = false;
    std::optional<std::string> response;
    std::optional<std::string> error;
    ordered_json to_json() const;
};

struct ChatCall {
    uint16_t port = 0;
    std::string messages;  // JSON text: an array of {role, content}
    std::optional<std::string> gateway_token;
    std::optional<std::string> session_key;
};

// The ports the panel knows as a gateway's: the native gateway port (also the port the
// sandbox forwards), the running sandbox's port and the host ports of the gateway
// containers. The stored token is sent to these only; elsewhere only a token the caller
// passed goes out.
bool is_known_gateway_port(uint16_t port);

// The messages argument read as a list of {role, content} records, written back in that
// form. "Failed to parse messages: {}" on anything else.
Result<ordered_json> parse_chat_messages(const std::string& text);

// POST /v1/chat/completions with stream false; the whole reply.
Result<SendResult> send_to_gateway(const ChatCall& call);

// The largest buffer a streamed reply held in the panel at once (a piece of the body, the
// parser's undecoded rest, one piece of text), so a caller can see that a reply costs what
// its pieces cost, not what the whole reply does.
struct RelayWatch {
    size_t largest = 0;
    void held(size_t bytes) {
        if (bytes > largest) largest = bytes;
    }
};

// The same with stream true. Every piece of text goes out at once as
// "gateway-stream-chunk", keep-alive comments as "gateway-stream-ping"; every call that got
// a response sends exactly one event with done true. The stream ends at its final mark.
// Nothing of the text is kept: the answer's `response` is null, the page has the pieces.
Result<SendResult> send_to_gateway_stream(const App& app, const ChatCall& call, const std::string& message_id,
                                          RelayWatch* watch = nullptr);

}  // namespace kestrun::gateway
