/*
 * Checks a request's text fields, builds errors, reads an announced body length and turns the
 * streaming call into one that answers whole. http_request only gathers: its handlers fill one
 * response while http_stream runs, and the final status and address come from the stream's end.
 * http_error gives a rule's own words as both text and summary.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/outcome.h"
#include "platform/http_error.h"

// The parts of the HTTP client that every system's exchange shares.
namespace kestrun::platform {

namespace {

// The length 3 is given because a plain literal would end at its NUL and leave that character
// unsearched.
bool breaks_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

std::optional<HttpError> refuse_unsafe_fields(const HttpRequest& request) {
    auto refused = [&](std::string_view what) {
        auto error = http_error(HttpFailure::Field, fmt::format("{} holds a line break or a NUL character", what));
        error.url = request.url;
        return error;
    };
    for (const auto& [name, value] : request.headers) {
        // A colon in a name would move the split: name "a:b" with value "c" would read as field
        // "a".
        if (name.empty() || breaks_line(name) || name.find(':') != std::string::npos)
            return refused("a header field's name");
        if (breaks_line(value)) return refused(fmt::format("the value of the header field {}", name));
    }
    if (const auto& form = request.form_file) {
        if (breaks_line(form->field) || breaks_line(form->filename) || breaks_line(form->content_type))
            return refused("the form part's name, file name or content type");
    }
    if (breaks_line(request.method)) return refused("the method");
    return std::nullopt;
}

HttpError http_error(HttpFailure kind, std::string text) {
    HttpError error;
    error.kind = kind;
    error.summary = text;
    error.text = std::move(text);
    return error;
}

std::optional<uint64_t> HttpHead::content_length() const {
    std::optional<uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (!ascii_iequals(name, "content-length")) continue;
        std::string_view text(value);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        uint64_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // A later readable field replaces an earlier one; an unreadable or overflowing one leaves
        // it. Only the leading digits count, so "120, 120" reads as 120.
        if (ec == std::errc() && end != text.data()) length = parsed;
    }
    return length;
}

HttpResult<HttpResponse> http_request(const HttpRequest& request, std::stop_token stop) {
    HttpResponse response;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
        response.head = head;
        return true;
    };
    handlers.on_body = [&](std::string_view piece) {
        response.body.append(piece);
        return true;
    };
    auto end = TRY(http_stream(request, handlers, std::move(stop)));
    response.head.status = end.status;
    response.url = std::move(end.url);
    return response;
}

}  // namespace kestrun::platform
