/*
 * Turns a streamed chat answer, received in pieces cut anywhere, into events. feed joins each
 * piece to what the last one left over and hands complete lines to handle_line, which appends
 * Ping, Chunk or Done. After Done, later lines are dropped; after an overlong line, all further
 * input is.
 */
#include "gateway/stream_parser.h"

#include <algorithm>
#include <utility>

#include "base/json_limits.h"
#include "base/json_text.h"
#include "base/outcome.h"
#include "platform/text.h"

namespace kestrun::gateway {

std::vector<StreamEvent> StreamParser::feed(std::string_view bytes) {
    std::vector<StreamEvent> out;
    if (line_too_long_) return out;
    // The piece, after the start of a character the last one ended in.
    std::string joined;
    std::string_view input = bytes;
    if (!pending_bytes_.empty()) {
        joined = std::exchange(pending_bytes_, {}) + std::string(bytes);
        input = joined;
    }
    // A piece ending in E2 82, the first two of the euro sign's three bytes, has a tail of 2:
    // decoded now, they would be lost as an invalid sequence.
    const size_t tail = utf8_incomplete_tail(input);
    pending_bytes_.assign(input.substr(input.size() - tail));
    input.remove_suffix(tail);
    // The text held before holds no line feed: only what this piece adds is searched.
    const size_t searched = line_buffer_.size();
    line_buffer_ += platform::utf8_lossy(input);
    // What this piece made the parser hold: the piece as received, the lines it ends.
    largest_held_ = std::max(largest_held_, input.size() + line_buffer_.size() + pending_bytes_.size());

    size_t start = 0;
    bool too_long = false;
    for (size_t lf = line_buffer_.find('\n', searched); lf != std::string::npos; lf = line_buffer_.find('\n', start)) {
        // With a limit of 10, a line of 10 bytes passes and one of 11 ends the loop; events from
        // earlier lines are still returned.
        too_long = lf - start > line_limit_;
        if (too_long) break;
        if (!done_) handle_line(std::string_view(line_buffer_).substr(start, lf - start), out);
        start = lf + 1;
    }
    line_buffer_.erase(0, start);
    // The unfinished line is bounded too, or a stream without line feeds would grow the buffer
    // endlessly. Swapping with an empty string gives the memory back, which clear() need not do.
    if (too_long || line_buffer_.size() > line_limit_) {
        line_too_long_ = true;
        std::string().swap(line_buffer_);
        std::string().swap(pending_bytes_);
    }
    return out;
}

void StreamParser::handle_line(std::string_view raw, std::vector<StreamEvent>& out) {
    const std::string line = platform::trim_white_space(raw);
    if (line.size() < 2) return;
    if (line.starts_with(": ")) {
        // ": tool:x" gives a Ping carrying "tool:x"; other comments give one without text.
        const std::string comment = line.substr(2);
        out.push_back({StreamEvent::Kind::Ping, comment.starts_with("tool:") ? comment : std::string()});
        return;
    }
    if (!line.starts_with("data: ")) return;
    const std::string_view data = std::string_view(line).substr(6);
    if (data == "[DONE]") {
        done_ = true;
        out.push_back({StreamEvent::Kind::Done, {}});
        return;
    }
    // Malformed JSON becomes null and is skipped, so one bad line does not end the stream.
    json value = parse_json_limited(data).value_or(json());
    if (!value.is_object()) return;
    const auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
    json& first = (*choices)[0];
    if (const auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
        if (const auto content = delta->find("content"); content != delta->end() && content->is_string()) {
            auto& text = content->get_ref<std::string&>();
            text_bytes_ += text.size();
            out.push_back({StreamEvent::Kind::Chunk, std::move(text)});  // a long piece is not copied again
        }
    }
    // Looked at after the content, so a last text comes before its Done. Setting done_ keeps a
    // following [DONE] from giving a second one.
    if (const auto finish = first.find("finish_reason"); finish != first.end() && !finish->is_null()) {
        done_ = true;
        out.push_back({StreamEvent::Kind::Done, {}});
    }
}

}  // namespace kestrun::gateway
