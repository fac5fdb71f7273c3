#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/outcome.h"
#include "platform/http_error.h"

// The parts of the HTTP client that every system's exchange shares.
namespace kestrun::platform {

namespace {

bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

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
        if (!equals_nocase(name, "content-length")) continue;
        std::string_view text(value);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        uint64_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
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
