#pragma once
// Reads a streamed chat reply (server-sent events) from the byte pieces as they arrive and
// turns it into what the interface is told: pieces of text, pings and the one final mark.
// It does no I/O, so every way a stream can be cut up can be fed to it directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::gateway {

struct StreamEvent {
    enum class Kind { Chunk, Ping, Done };
    Kind kind = Kind::Chunk;
    std::string text;  // the piece (Chunk), "tool:…" or empty (Ping), empty (Done)
    bool operator==(const StreamEvent&) const = default;
};

class StreamParser {
public:
    // `line_limit`: the longest line read, in bytes (the reply limit, CHAT_REPLY_MAX_BYTES,
    // and no more than one event carries to the page).
    explicit StreamParser(size_t line_limit) : line_limit_(line_limit) {}

    // Decodes the bytes as part of one UTF-8 stream (a character split between pieces is
    // joined; invalid bytes become U+FFFD) and handles every line that is now complete.
    // Lines after the final mark are no longer handled: the reply is over. Each byte is
    // looked at once, however the lines are cut into pieces. A line that grows past the
    // line limit ends the reading (`line_too_long`): nothing more is handled or held.
    std::vector<StreamEvent> feed(std::string_view bytes);

    // The bytes of reply text handed out so far. The text itself is not kept: each piece
    // is the caller's to pass on, so a reply of any length costs only its longest line.
    uint64_t text_bytes() const { return text_bytes_; }
    // The final mark was given (by "[DONE]" or a finish_reason).
    bool done() const { return done_; }
    // A line went past the line limit: the reply cannot be read on.
    bool line_too_long() const { return line_too_long_; }
    size_t line_limit() const { return line_limit_; }
    // The most this parser held at once: a piece being decoded, the line it ends.
    size_t largest_held() const { return largest_held_; }

private:
    void handle_line(std::string_view raw, std::vector<StreamEvent>& out);

    std::string pending_bytes_;  // the start of a character whose other bytes are still to come
    std::string line_buffer_;    // decoded text not yet ended by a line feed
    size_t line_limit_;
    uint64_t text_bytes_ = 0;
    size_t largest_held_ = 0;
    bool done_ = false;
    bool line_too_long_ = false;
};

}  // namespace kestrun::gateway
