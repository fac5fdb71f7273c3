/*
 * Turns a connection's bytes into request heads and bodies, and answers into bytes. Input gathers
 * in one buffer: `read_head` looks for the blank line, has `parse_head` read the text before it
 * and then removes both, so that `read_body` or `drop` starts at the body's first byte. A refusal
 * leaves the input in place, and the same head would be refused again until `discard` is called.
 * Whole answers and streams share `head_bytes` and differ in how they mark the body's length.
 */
#include "platform/http_wire.h"

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/hex.h"

namespace kestrun::platform {

namespace {

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Stops after the last header line, without the blank line: the callers still add their own length
// or chunking header.
std::string head_bytes(int status, const std::string& content_type, const HttpHeaders& headers) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", status, reason(status), content_type);
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
    return out;
}

// The head of a request (without its blank line), or the status that refuses it.
std::expected<http_wire::RequestHead, int> parse_head(std::string_view text) {
    http_wire::RequestHead parsed;
    auto& head = parsed.head;
    auto line_end = text.find("\r\n");
    std::string_view line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
    const auto sp1 = line.find(' ');
    // Without a first space `sp2` is npos as well, so one check covers both. The line needs
    // exactly two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, which leaves two characters of
    // target.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::unexpected(400);
    head.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (head.method.empty() || !target.starts_with('/')) return std::unexpected(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(400);
    const auto question = target.find('?');
    head.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));

    // Optional, so that an announced length of 0 still conflicts with a later 5.
    std::optional<size_t> length;
    while (!text.empty()) {
        line_end = text.find("\r\n");
        line = text.substr(0, line_end);
        text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
        const auto colon = line.find(':');
        // The order matters: an empty line has no colon, so `front()` is never reached for it. A
        // leading blank would continue the header before it, a form refused here.
        if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t')
            return std::unexpected(400);
        std::string name = ascii_lower(line.substr(0, colon));
        if (name.find_first_of(" \t") != std::string::npos) return std::unexpected(400);
        std::string value(ascii_trim(line.substr(colon + 1), " \t"));
        // Refused whatever its value: the body would have no length known here, and its bytes
        // would be taken for the next request.
        if (name == "transfer-encoding") return std::unexpected(501);
        if (name == "content-length") {
            // Eighteen digits stay below 2^63, so `stoull` cannot overflow and throw. The digit
            // check also keeps out the signs and leading blanks that `stoull` would accept.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return std::unexpected(400);
            const size_t n = std::stoull(value);
            // Repeating the same length is allowed; two different ones would leave the body's end
            // in doubt.
            if (length && *length != n) return std::unexpected(400);
            length = n;
        }
        head.headers.emplace_back(std::move(name), std::move(value));
    }
    head.content_length = length.value_or(0);
    const std::string connection = ascii_lower(head.header("connection"));
    // Without a Connection header the text is empty and neither word is found, so the version
    // decides: 1.1 stays open, 1.0 closes.
    parsed.keep_alive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                              : connection.find("keep-alive") != std::string::npos;
    parsed.wants_go_ahead = head.content_length > 0 && ascii_lower(head.header("expect")) == "100-continue";
    return parsed;
}

}  // namespace

// Only the wanted name is lowered, since `parse_head` stores names in lower case. The first match
// wins, and a missing header looks the same as an empty one.
std::string HttpRequestHead::header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (n == wanted) return v;
    return {};
}

// Pairs are split before decoding, so an escaped separator stays in its value: "a=1%262&b=3" gives
// "1&2" for "a". The first match wins; a name without '=' gives an empty string, as a missing one
// does.
std::string HttpRequestHead::query_value(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        if (percent_decoded(pair.substr(0, eq), PlusSign::Space) != name) continue;
        return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), PlusSign::Space);
    }
    return {};
}

namespace http_wire {

// `searched_` is a position in `input_` and must go back to 0 with it, or the next search could
// start beyond a blank line.
void RequestReader::discard() {
    input_.clear();
    searched_ = 0;
}

std::optional<std::expected<RequestHead, HttpServerResponse>> RequestReader::read_head() {
    constexpr std::string_view kBlankLine = "\r\n\r\n";
    // Goes back three bytes because a blank line may arrive in pieces: after ten bytes ending in
    // "\r\n\r", the search resumes at 7 and finds it once "\n" comes.
    const size_t from = searched_ >= kBlankLine.size() ? searched_ - (kBlankLine.size() - 1) : 0;
    const auto end = input_.find(kBlankLine, from);
    if (end == std::string::npos) {
        searched_ = input_.size();
        if (input_.size() > max_head_bytes_) return std::unexpected(plain_response(431, "request head too large"));
        return std::nullopt;
    }
    // Checked again because an overlong head and its blank line may arrive in one feed, which
    // skips the check above.
    if (end > max_head_bytes_) return std::unexpected(plain_response(431, "request head too large"));
    // `parse_head` reads a view into `input_`, so the head is erased only afterwards.
    auto parsed = parse_head(std::string_view(input_).substr(0, end));
    if (!parsed) return std::unexpected(plain_response(parsed.error(), "bad request"));
    input_.erase(0, end + kBlankLine.size());
    searched_ = 0;
    return std::move(*parsed);
}

// The room is counted from the start of the buffer, so `read_head` must have taken the head out
// first.
void RequestReader::expect_body(size_t length) {
    if (input_.capacity() < length) input_.reserve(length);
}

// Until all bytes are in, the input stays untouched and the call can be repeated after more is
// fed. With 10 bytes in and a length of 6, the last 4 become the new input.
std::optional<std::string> RequestReader::read_body(size_t length) {
    if (input_.size() < length) return std::nullopt;
    // What follows the body (the start of a pipelined request) is the small part: it is
    // copied, the body handed over in the buffer it came in.
    std::string rest = input_.substr(length);
    input_.resize(length);
    std::string body = std::exchange(input_, std::move(rest));
    searched_ = 0;
    return body;
}

// May drop less than asked when the rest has not arrived; the caller goes on with the difference.
size_t RequestReader::drop(size_t length) {
    const size_t dropped = std::min(length, input_.size());
    input_.erase(0, dropped);
    searched_ = 0;
    return dropped;
}

// The handler's own refusal goes before the size check. A body of exactly `body_limit` bytes
// passes.
std::optional<HttpServerResponse> head_refusal(const HttpRequestHead& head, HeadVerdict verdict) {
    if (verdict.refusal) return std::move(verdict.refusal);
    if (head.content_length > verdict.body_limit) return plain_response(413, "body too large");
    return std::nullopt;
}

HttpServerResponse plain_response(int status, std::string text) {
    return {status, "text/plain; charset=utf-8", {}, std::move(text)};
}

HttpServerResponse internal_error() { return plain_response(500, "internal error"); }

std::string response_bytes(const HttpServerResponse& response, bool close) {
    std::string out = head_bytes(response.status, response.content_type, response.headers);
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

std::string stream_head_bytes(const std::string& content_type, const HttpHeaders& headers) {
    return head_bytes(200, content_type, headers) + "Transfer-Encoding: chunked\r\n\r\n";
}

// The size is written in hexadecimal, as chunked encoding requires: 26 bytes begin with "1a".
std::string chunk_bytes(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

}  // namespace http_wire

}  // namespace kestrun::platform
